#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "validator/validator.h"

namespace vorn::validator {

// The rules every validator knows: required, omitempty (a no-op past the first place),
// len, min, max, eq, ne, gt, gte, lt, lte, oneof, email, uuid, hostname,
// hostname_rfc1123, hostname_port, dns_rfc1035_label, base64, ip, ipv4, ipv6.
std::vector<std::pair<std::string_view, RuleFunc>> BuiltinRules();

}  // namespace vorn::validator
