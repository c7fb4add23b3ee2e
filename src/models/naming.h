#pragma once

#include <string>
#include <string_view>

namespace vorn::models {

// Table and column names from record and field names: words split at capitals, a run
// of capitals kept as one word, joined with "_" in lower case
// (DesktopConfig -> desktop_config, TeamID -> team_id, ID -> id).
std::string SnakeCase(std::string_view name);

}  // namespace vorn::models
