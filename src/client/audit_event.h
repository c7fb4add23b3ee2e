#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace vorn::client {

// What a visitor did in the database protocol of a TCP tunnel with a protocol handler,
// as the node reports it on the audit channel.
struct AuditEvent {
  std::string SessionID;
  std::string DatabaseName;
  std::string DatabaseUser;
  std::string Query;
  std::string Error;
  std::uint64_t AffectedRecords = 0;
  std::string CommandTag;  // left out of JSON when empty
  std::string StatementName;
  std::string EventType;
  std::string EventCode;  // six characters, e.g. "TPG00I"
  std::string PortalName;
  std::vector<std::string> Parameters;
  std::uint32_t FunctionOID = 0;
  std::vector<std::string> FunctionArgs;
  std::uint32_t StatementID = 0;  // left out of JSON when 0, like the four below
  std::uint32_t ParameterID = 0;
  std::uint32_t DataSize = 0;
  std::uint32_t RowsCount = 0;
  std::string SchemaName;  // left out of JSON when empty
  std::uint32_t ProcessID = 0;
  std::string Subcommand;  // left out of JSON when empty

  bool operator==(const AuditEvent&) const = default;

  nlohmann::ordered_json ToJson() const;
  // Unknown keys are ignored, missing keys and nulls leave zero values; a value of the
  // wrong type or out of range is an error.
  static util::Result<AuditEvent> FromJson(const nlohmann::json& value);
};

// Decodes one audit event payload; nullopt for a JSON null.
util::Result<std::optional<AuditEvent>> DecodeAuditEvent(std::string_view payload);

}  // namespace vorn::client
