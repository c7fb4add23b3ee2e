/*
 * Reads row values by position, giving 0 or "" for an index past the end instead of failing.
 */
#include "models/sql_value.h"

namespace vorn::models {

std::int64_t SqlRow::Int(std::size_t i) const {
  if (i >= values_.size()) return 0;
  if (const auto* n = std::get_if<std::int64_t>(&values_[i])) return *n;
  // The cast drops the fraction: 2.9 reads as 2.
  if (const auto* d = std::get_if<double>(&values_[i])) return static_cast<std::int64_t>(*d);
  return 0;
}

std::string SqlRow::Text(std::size_t i) const {
  if (i >= values_.size()) return "";
  if (const auto* s = std::get_if<std::string>(&values_[i])) return *s;
  return "";
}

}  // namespace vorn::models
