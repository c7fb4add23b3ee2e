#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::validator {

// A rule's machine code and message format for the page. The format's first "%s" is the
// field name, a second one the rule's parameter.
struct RuleMessage {
  std::string_view code;
  std::string_view format;
};

// The entry for `tag`, or none for tags without one (`lt`, `len`, ...).
std::optional<RuleMessage> LookupRuleMessage(std::string_view tag);

// Fills the "%s" markers of `format` in order with `first` and, when it is given,
// `second`; markers beyond the given values become empty.
std::string FillFormat(std::string_view format, std::string_view first,
                       std::optional<std::string_view> second = std::nullopt);

}  // namespace vorn::validator
