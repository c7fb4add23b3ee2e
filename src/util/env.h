#pragma once

#include <cstdint>
#include <string>

namespace vorn::env {

// Each reads its variable once per call.
// The value when the variable exists (an empty value included), else `def`.
std::string StringOrDef(const std::string& name, const std::string& def);
// "1", "t", "T", "TRUE", "true", "True" are true; any other value is false; unset gives `def`.
bool BoolOrDef(const std::string& name, bool def);
// The value as a decimal integer when it exists and parses whole; otherwise `def`.
std::int64_t IntOrDef(const std::string& name, std::int64_t def);

}  // namespace vorn::env
