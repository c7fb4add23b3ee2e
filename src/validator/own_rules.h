#pragma once

#include <string_view>

#include "validator/validator.h"

namespace vorn::validator {

// The system's own rules, in the order they are registered: fqdn_with_punycode,
// json_primitives_map, http_url_noport, cron, hostname_or_ip, slug.
bool FqdnWithPunycodeRule(const FieldValue& value);
bool JsonPrimitivesMapRule(const FieldValue& value);
bool HttpUrlNoPortRule(const FieldValue& value);
bool CronRule(const FieldValue& value);
bool HostnameOrIPRule(const FieldValue& value);
bool SlugRule(const FieldValue& value);

// Registers the own rules on `v`. A rule that cannot be registered is logged at error
// level ("Failed to register <tag> validator: <reason>") and left out.
void RegisterOwnRules(Validator& v);

// Registers one rule, logging a failure as above; exposed for the start-up check.
void RegisterLogged(Validator& v, std::string_view tag, RuleFunc rule);

}  // namespace vorn::validator
