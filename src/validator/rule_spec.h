#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vorn::validator {

// One rule of a field's rule string: "oneof=http tcp ssh" is tag "oneof" with the
// parameter "http tcp ssh".
struct RuleSpec {
  std::string tag;
  std::string param;
};

// Splits a rule string at "," and each rule at its first "=". Inside a parameter the
// sequence "0x2C" stands for a literal ",". An empty rule ("a,,b") is an error.
util::Result<std::vector<RuleSpec>> ParseRules(std::string_view rules);

}  // namespace vorn::validator
