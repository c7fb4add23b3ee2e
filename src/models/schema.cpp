/*
 * Derives table and column names from record and field names, so renaming a field renames its
 * column.
 */
#include "models/schema.h"

#include "models/naming.h"

namespace vorn::models {

std::string ColumnDef::Column() const {
  return SnakeCase(field);
}
std::string TableDef::Table() const {
  return SnakeCase(record);
}

std::string TableDef::ColumnList(bool skipAutoIncrement) const {
  std::string out;
  for (const auto& c : columns) {
    if (skipAutoIncrement && c.autoIncrement) continue;
    // Tests out rather than the index, because the first column may have been skipped.
    if (!out.empty()) out += ", ";
    out += '"' + c.Column() + '"';
  }
  return out;
}

}  // namespace vorn::models
