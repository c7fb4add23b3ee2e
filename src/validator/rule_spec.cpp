/*
 * Turns a field's rule string into an ordered list of tags and parameters, stopping at the first
 * malformed rule.
 */
#include "validator/rule_spec.h"

#include <fmt/format.h>

namespace vorn::validator {
namespace {

std::string UnescapeParam(std::string_view param) {
  std::string out;
  out.reserve(param.size());
  for (std::size_t i = 0; i < param.size(); ++i) {
    // Decoding runs after the split at commas, so a decoded comma cannot start a new rule:
    // "oneof=a0x2Cb" yields the parameter "a,b".
    if (param.substr(i, 4) == "0x2C") {
      out += ',';
      i += 3;
    } else {
      out += param[i];
    }
  }
  return out;
}

}  // namespace

util::Result<std::vector<RuleSpec>> ParseRules(std::string_view rules) {
  std::vector<RuleSpec> out;
  // An empty string means no rules, not one empty rule.
  if (rules.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = rules.find(',', start);
    std::string_view part = rules.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // A trailing comma ends up here as well: "a," leaves an empty last part.
    if (part.empty()) return util::Fail(fmt::format("empty rule in '{}'", rules));
    std::size_t eq = part.find('=');
    RuleSpec spec;
    spec.tag = std::string(part.substr(0, eq));
    if (spec.tag.empty()) return util::Fail(fmt::format("rule without a name in '{}'", rules));
    if (eq != std::string_view::npos) spec.param = UnescapeParam(part.substr(eq + 1));
    out.push_back(std::move(spec));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace vorn::validator
