/*
 * Maps rule tags to message codes and formats, and builds the final text from such a format.
 * LookupRuleMessage finds the entry for a failed rule, and FillFormat puts the field name and
 * parameter into its format. The two share no state, so the table is read-only data.
 */
#include "validator/rule_table.h"

#include <array>
#include <utility>

namespace vorn::validator {
namespace {

// The views point at string literals, so a RuleMessage copied out of the table stays valid for the
// whole run.
struct Entry {
  std::string_view tag;
  RuleMessage message;
};

// The size must match the number of rows: an extra row does not compile, and a missing one would
// leave an entry whose empty tag matches an empty lookup.
constexpr std::array<Entry, 19> kRuleTable = {{
    {"required", {"missing_required_field", "Missing required field '%s'"}},
    {"omitempty", {"omitted_field", "Field '%s' was omitted"}},
    {"min", {"below_minimum", "Invalid '%s': value below minimum %s"}},
    {"max", {"above_maximum", "Invalid '%s': value exceeds maximum %s"}},
    {"gt", {"must_be_greater", "Invalid '%s': must be greater than %s"}},
    {"gte", {"must_be_greater_or_equal", "Invalid '%s': must be greater than or equal to %s"}},
    {"lte", {"must_be_less_or_equal", "Invalid '%s': must be less than or equal to %s"}},
    {"oneof", {"invalid_enum_value", "Invalid '%s': must be one of [%s]"}},
    {"email", {"invalid_email", "Invalid '%s': not a valid email address"}},
    {"uuid", {"invalid_uuid", "Invalid '%s': not a valid UUID"}},
    {"hostname", {"invalid_hostname", "Invalid '%s': not a valid hostname"}},
    {"hostname_or_ip",
     {"invalid_hostname_or_ip", "Invalid '%s': not a valid hostname or IP address"}},
    {"hostname_port",
     {"invalid_hostname_port", "Invalid '%s': must be a valid hostname:port combination"}},
    {"dns_rfc1035_label",
     {"invalid_dns_label", "Invalid '%s': must conform to RFC-1035 DNS label format"}},
    {"fqdn_with_punycode", {"invalid_fqdn", "Invalid '%s': not a valid FQDN (supports punycode)"}},
    {"base64", {"invalid_base64", "Invalid '%s': not a valid base64-encoded string"}},
    {"http_url_noport", {"invalid_url", "Invalid '%s': not a valid HTTP/HTTPS url"}},
    {"cron", {"invalid_cron", "Invalid '%s': not a valid cron expression"}},
    {"slug",
     {"invalid_slug",
      "Invalid '%s': must contain only lowercase letters, digits and hyphens, and start/end "
      "with a letter or digit"}},
}};

}  // namespace

std::optional<RuleMessage> LookupRuleMessage(std::string_view tag) {
  for (const Entry& e : kRuleTable) {
    if (e.tag == tag) return e.message;
  }
  return std::nullopt;
}

// "Invalid '%s': value below minimum %s" with "port" and "1" becomes "Invalid 'port': value below
// minimum 1".
std::string FillFormat(std::string_view format, std::string_view first,
                       std::optional<std::string_view> second) {
  std::string out;
  out.reserve(format.size() + first.size() + (second ? second->size() : 0));
  int used = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // Just the pair "%s" is a marker; a lone "%" is copied. Inserted values are not scanned again,
    // so a "%s" inside a parameter stays as it is.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      if (used == 0) {
        out += first;
      } else if (used == 1 && second) {
        out += *second;
      }
      // Counted even when no value was written, so a third marker cannot pick up the second value.
      ++used;
      ++i;
      continue;
    }
    out += format[i];
  }
  return out;
}

}  // namespace vorn::validator
