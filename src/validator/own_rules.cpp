/*
 * Judges single field values with yes-or-no rules and registers them on a Validator under their
 * tags. Most rules take the field's text through TextOf and pass it to the pattern, URL or cron
 * checks, while the JSON rule walks the map itself. RegisterOwnRules wraps each function with
 * Plain and hands it to RegisterLogged.
 */
#include "validator/own_rules.h"

#include <variant>

#include "util/log.h"
#include "validator/cron.h"
#include "validator/text_rules.h"
#include "validator/url.h"

namespace vorn::validator {
namespace {

using Kind = FieldValue::Kind;

// Any other kind reads as empty text, which the text rules here reject, so a wrongly typed field
// fails its rule.
std::string_view TextOf(const FieldValue& v) {
  return v.kind() == Kind::String ? v.AsString() : std::string_view();
}

// Looks one level deep: {"a":1,"b":null} passes, {"a":[1]} fails, and an empty object passes.
template <class Json>
bool AllPrimitive(const Json& object) {
  if (!object.is_object()) return false;
  for (const auto& item : object.items()) {
    const auto& value = item.value();
    if (!(value.is_null() || value.is_boolean() || value.is_number() || value.is_string())) {
      return false;
    }
  }
  return true;
}

// Adapts a rule without a parameter to RuleFunc; the parameter text is ignored.
RuleFunc Plain(bool (*rule)(const FieldValue&)) {
  return [rule](const FieldValue& v, std::string_view) -> util::Result<bool> { return rule(v); };
}

}  // namespace

bool FqdnWithPunycodeRule(const FieldValue& v) {
  return IsFqdnWithPunycode(TextOf(v));
}

bool JsonPrimitivesMapRule(const FieldValue& v) {
  // An absent map passes, unlike absent text in the other rules.
  if (v.kind() == Kind::Absent) return true;
  if (v.kind() != Kind::Map) return false;
  return std::visit([](const auto* j) { return AllPrimitive(*j); }, v.AsMap());
}

bool HttpUrlNoPortRule(const FieldValue& v) {
  std::string_view text = TextOf(v);
  if (text.empty()) return false;
  auto u = ParseRequestUri(text);
  if (!u) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  // A URL without a host cannot be requested, whatever its form.
  return !u->Hostname().empty() && u->Port().empty();
}

bool CronRule(const FieldValue& v) {
  std::string_view text = TextOf(v);
  return !text.empty() && CheckCronExpression(text).has_value();
}

bool HostnameOrIPRule(const FieldValue& v) {
  std::string_view text = TextOf(v);
  return !text.empty() && (IsIP(text) || IsHostnameRfc952(text));
}

bool SlugRule(const FieldValue& v) {
  return IsSlug(TextOf(v));
}

void RegisterLogged(Validator& v, std::string_view tag, RuleFunc rule) {
  if (auto s = v.RegisterRule(tag, std::move(rule)); !s) {
    log::Error("Failed to register {} validator: {}", tag, s.error().Text());
  }
}

void RegisterOwnRules(Validator& v) {
  RegisterLogged(v, "fqdn_with_punycode", Plain(FqdnWithPunycodeRule));
  RegisterLogged(v, "json_primitives_map", Plain(JsonPrimitivesMapRule));
  RegisterLogged(v, "http_url_noport", Plain(HttpUrlNoPortRule));
  RegisterLogged(v, "cron", Plain(CronRule));
  RegisterLogged(v, "hostname_or_ip", Plain(HostnameOrIPRule));
  CompileSlugPattern();
  RegisterLogged(v, "slug", Plain(SlugRule));
}

}  // namespace vorn::validator
