#pragma once

#include <optional>
#include <string>

#include "client/audit_event.h"

namespace vorn::client {

// The log line an audit event writes, or nullopt for events that write none.
std::optional<std::string> AuditLine(const std::string& event, const AuditEvent& e);

// The default receiver of audit events: writes `AuditLine` at info level.
void logAudit(const std::string& event, const AuditEvent& e);

}  // namespace vorn::client
