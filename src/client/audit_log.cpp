/*
 * Turns audit events into readable log lines. The event name picks the wording, and for
 * "emit-event" the event's own code picks it in a second step. Both steps return nullopt when
 * there is nothing to say, and the logging function then writes nothing.
 */
#include "client/audit_log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/log.h"

namespace vorn::client {
namespace {

// User alice with database shop gives "alice@shop"; without a database it is just "alice".
std::string UserText(const AuditEvent& e) {
  if (e.DatabaseName.empty()) return e.DatabaseUser;
  return fmt::format("{}@{}", e.DatabaseUser, e.DatabaseName);
}

// Each known code uses only the fields that belong to its wording and ignores the rest. An unknown
// code gives nullopt, so a new code stays out of the log until it gets a branch here.
std::optional<std::string> EmitEventLine(const std::string& u, const AuditEvent& e) {
  const std::string& code = e.EventCode;
  if (code == "TPG00I") return fmt::format("{}: Parse: {}", u, e.Query);
  // Parameters "1" and "x" come out as "Bind: 1, x"; an empty list leaves nothing after the colon.
  if (code == "TPG01I") return fmt::format("{}: Bind: {}", u, fmt::join(e.Parameters, ", "));
  if (code == "TPG02I") return fmt::format("{}: Execute", u);
  if (code == "TPG03I") return fmt::format("{}: Close", u);
  if (code == "TPG04I") {
    return fmt::format("{}: Function: {} ({})", u, e.FunctionOID, fmt::join(e.FunctionArgs, ", "));
  }
  if (code == "TMY00I") return fmt::format("{}: Prepare: {}", u, e.Query);
  if (code == "TMY01I") return fmt::format("{}: Execute statement {}", u, e.StatementID);
  if (code == "TMY02I") {
    // DataSize 512, ParameterID 1 and StatementID 7 read "Send 512 bytes to parameter 1 of
    // statement 7".
    return fmt::format("{}: Send {} bytes to parameter {} of statement {}", u, e.DataSize,
                       e.ParameterID, e.StatementID);
  }
  if (code == "TMY03I") return fmt::format("{}: Close statement {}", u, e.StatementID);
  if (code == "TMY04I") return fmt::format("{}: Reset statement {}", u, e.StatementID);
  if (code == "TMY05I") {
    return fmt::format("{}: Fetch {} rows of statement {}", u, e.RowsCount, e.StatementID);
  }
  if (code == "TMY06I") return fmt::format("{}: Bulk execute statement {}", u, e.StatementID);
  if (code == "TMY07I") return fmt::format("{}: Use {}", u, e.SchemaName);
  if (code == "TMY08I") return fmt::format("{}: Create database {}", u, e.SchemaName);
  if (code == "TMY09I") return fmt::format("{}: Drop database {}", u, e.SchemaName);
  if (code == "TMY10I") return fmt::format("{}: Shut down", u);
  if (code == "TMY11I") return fmt::format("{}: Kill process {}", u, e.ProcessID);
  if (code == "TMY12I") return fmt::format("{}: Debug", u);
  if (code == "TMY13I") return fmt::format("{}: Refresh: {}", u, e.Subcommand);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> AuditLine(const std::string& event, const AuditEvent& e) {
  const std::string u = UserText(e);
  if (event == "on-session-start") return fmt::format("Session started by user {}", u);
  if (event == "on-session-end") return fmt::format("Session ended by user {}", u);
  if (event == "on-query") return fmt::format("{}: {}", u, e.Query);
  if (event == "on-result") {
    // An error takes precedence: a result that carries one is logged without its record count.
    if (!e.Error.empty()) return fmt::format("{}: Query error: {}", u, e.Error);
    // One record needs the singular. A count of 0 passes both tests and writes no line.
    if (e.AffectedRecords == 1) return fmt::format("{}: 1 affected record", u);
    if (e.AffectedRecords > 1) return fmt::format("{}: {} affected records", u, e.AffectedRecords);
    return std::nullopt;
  }
  if (event == "emit-event") return EmitEventLine(u, e);
  return std::nullopt;
}

// Client::New installs this function when the options name no other audit receiver.
void logAudit(const std::string& event, const AuditEvent& e) {
  if (auto line = AuditLine(event, e)) log::Entry().Log(log::Level::Info, *line);
}

}  // namespace vorn::client
