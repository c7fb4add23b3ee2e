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
// The keys of `data` reach the page in the order they were written.
using Envelope = nlohmann::ordered_json;
Envelope Success();
Envelope Success(nlohmann::ordered_json data);
Envelope Error(std::string_view code, const util::Error& err);

// A record as a plain object, its keys sorted by name.
nlohmann::json ToPlainJson(const nlohmann::ordered_json& value);

}  // namespace vorn::app
