#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vorn::models {

// One bound parameter or one column value.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using SqlArgs = std::vector<SqlValue>;

// A result row, by column position.
class SqlRow {
 public:
  explicit SqlRow(std::vector<SqlValue> values) : values_(std::move(values)) {}
  std::size_t Size() const { return values_.size(); }
  // NULL and values of another type read as 0 / "": rows written by older versions
  // may hold NULL in columns added later.
  std::int64_t Int(std::size_t i) const;
  std::string Text(std::size_t i) const;

 private:
  std::vector<SqlValue> values_;
};

}  // namespace vorn::models
