/*
 * Converts one audit event between its JSON payload and the struct. Decoding parses the text, sets
 * a JSON null apart, lets a chained reader fill a fresh event and then reads the 64-bit count by
 * hand. Encoding leaves out some keys when they are empty or zero; decoding restores those values
 * because a missing key keeps the member's default.
 */
#include "client/audit_event.h"

#include <limits>

#include "api/json_fields.h"
#include "api/record_fields.h"

namespace vorn::client {

// The ordered JSON type keeps keys in insertion order, so the order of these assignments is the
// order in the output. A function_oid of 0 is still written, unlike the numeric fields further
// down.
nlohmann::ordered_json AuditEvent::ToJson() const {
  nlohmann::ordered_json j;
  j["session_id"] = SessionID;
  j["database_name"] = DatabaseName;
  j["database_user"] = DatabaseUser;
  j["query"] = Query;
  j["error"] = Error;
  j["affected_records"] = AffectedRecords;
  if (!CommandTag.empty()) j["command_tag"] = CommandTag;
  j["statement_name"] = StatementName;
  j["event_type"] = EventType;
  j["event_code"] = EventCode;
  j["portal_name"] = PortalName;
  j["parameters"] = api::fields::StringsJson(Parameters);
  j["function_oid"] = FunctionOID;
  j["function_args"] = api::fields::StringsJson(FunctionArgs);
  if (StatementID != 0) j["statement_id"] = StatementID;
  if (ParameterID != 0) j["parameter_id"] = ParameterID;
  if (DataSize != 0) j["data_size"] = DataSize;
  if (RowsCount != 0) j["rows_count"] = RowsCount;
  if (!SchemaName.empty()) j["schema_name"] = SchemaName;
  if (ProcessID != 0) j["process_id"] = ProcessID;
  if (!Subcommand.empty()) j["subcommand"] = Subcommand;
  return j;
}

util::Result<AuditEvent> AuditEvent::FromJson(const nlohmann::json& value) {
  AuditEvent e;
  api::fields::Reader r(value, "AuditEvent");
  r.String("session_id", e.SessionID)
      .String("database_name", e.DatabaseName)
      .String("database_user", e.DatabaseUser)
      .String("query", e.Query)
      .String("error", e.Error)
      .String("command_tag", e.CommandTag)
      .String("statement_name", e.StatementName)
      .String("event_type", e.EventType)
      .String("event_code", e.EventCode)
      .String("portal_name", e.PortalName)
      .Strings("parameters", e.Parameters)
      .Uint32("function_oid", e.FunctionOID)
      .Strings("function_args", e.FunctionArgs)
      .Uint32("statement_id", e.StatementID)
      .Uint32("parameter_id", e.ParameterID)
      .Uint32("data_size", e.DataSize)
      .Uint32("rows_count", e.RowsCount)
      .String("schema_name", e.SchemaName)
      .Uint32("process_id", e.ProcessID)
      .String("subcommand", e.Subcommand);
  // The whole chain reports through this one status, so a bad field ends decoding before
  // affected_records is looked at.
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  if (value.contains("affected_records")) {
    // Indexing a const JSON value requires the key to exist, which the contains check ensures.
    const auto& v = value["affected_records"];
    // A parsed 5 is stored as unsigned, while a value built in code from a signed integer stays
    // signed; both are accepted. -1, 1.5 and "5" reach the error, and null leaves the count at 0.
    if (v.is_number_unsigned()) {
      e.AffectedRecords = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      e.AffectedRecords = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else if (!v.is_null()) {
      return util::Fail("affected_records: want uint64, got " + api::JsonTypeName(v));
    }
  }
  return e;
}

util::Result<std::optional<AuditEvent>> DecodeAuditEvent(std::string_view payload) {
  auto json = api::ParseJson(payload);
  if (!json) return util::Fail(json.error());
  // An empty optional is still a success, so callers test the result first and the optional
  // second.
  if (json->is_null()) return std::optional<AuditEvent>();
  auto event = AuditEvent::FromJson(*json);
  if (!event) return util::Fail(event.error());
  return std::optional<AuditEvent>(std::move(*event));
}

}  // namespace vorn::client
