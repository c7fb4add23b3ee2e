#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "util/error.h"

namespace vorn::app {

// Codes of a failed bound method.
inline constexpr std::string_view kBadRequest = "BadRequest";
inline constexpr std::string_view kNotFound = "NotFound";
inline constexpr std::string_view kInternalServerError = "InternalServerError";

// The envelope every bound method but OpenURL answers with:
// {"success": true[, "data": ...]} or {"success": false, "error": {"code", "error"}}.
nlohmann::json Success();
nlohmann::json Success(nlohmann::json data);
nlohmann::json Error(std::string_view code, const util::Error& err);

// Records keep their key order in the page's view of them.
nlohmann::json ToPlainJson(const nlohmann::ordered_json& value);

}  // namespace vorn::app
