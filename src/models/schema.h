#pragma once

#include <string>
#include <vector>

namespace vorn::models {

enum class ColumnType { Integer, Text };

// A stored field; its column name follows the naming rule.
struct ColumnDef {
  std::string field;
  ColumnType type = ColumnType::Text;
  bool primaryKey = false;
  bool autoIncrement = false;
  std::string Column() const;
};

struct TableDef {
  std::string record;
  std::vector<ColumnDef> columns;
  std::string Table() const;
  // Column names in field order, joined for a SELECT or INSERT list.
  std::string ColumnList(bool skipAutoIncrement = false) const;
};

// The tables NewEngine keeps in line with their records, in registration order.
const std::vector<TableDef>& RegisteredTables();

}  // namespace vorn::models
