#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vorn::api {

// Strict readers for records that arrive as JSON from outside (the service, the page).
// A missing key or a null leaves the target as it was; a value of another type is an
// error naming the key. None of them throws.

// The JSON type name used in decode errors ("string", "number", "object", ...).
std::string JsonTypeName(const nlohmann::json& value);

util::Status ReadString(const nlohmann::json& object, std::string_view key, std::string& out);
util::Status ReadOptionalString(const nlohmann::json& object, std::string_view key,
                                std::optional<std::string>& out);
// Integers only: a fraction, an out-of-range number or a numeric text is an error.
util::Status ReadInt64(const nlohmann::json& object, std::string_view key, std::int64_t& out);

// Arrays and objects nested deeper than this are refused by `ParseJson`.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses `text` as JSON without throwing; the error carries the parser's message.
util::Result<nlohmann::json> ParseJson(std::string_view text);

}  // namespace vorn::api
