/*
 * Reads settings from the environment, with a default for unset variables. Text that does not
 * parse gives the default for an integer but false for a boolean.
 */
#include "util/env.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace vorn::env {

std::string StringOrDef(const std::string& name, const std::string& def) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : def;
}

bool BoolOrDef(const std::string& name, bool def) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return def;
  std::string_view v(value);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

std::int64_t IntOrDef(const std::string& name, std::int64_t def) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return def;
  std::string_view v(value);
  // from_chars does not accept a leading plus, so "+5" is read as "5".
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  // Trailing text as in "12x", or a number too large for 64 bits, gives the default and not a
  // partial result.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return def;
  return out;
}

}  // namespace vorn::env
