/*
 * Looks up single keys in parsed JSON and checks their type before touching the target, so a
 * failed read leaves the target unchanged. The readers share one lookup that treats absent and
 * null alike. Text is parsed separately, with its nesting measured before the parser sees it.
 */
#include "api/json_fields.h"

#include <fmt/format.h>

#include <algorithm>

namespace vorn::api {
namespace {

const nlohmann::json* Find(const nlohmann::json& object, std::string_view key) {
  // A value that is not an object also counts as having no key, so the readers succeed on it
  // without reading anything. Callers that need an object must check for that themselves.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

util::Error WrongType(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return util::Error(
      fmt::format("cannot decode {} into field '{}' of type {}", JsonTypeName(got), key, want));
}

// The deepest nesting of arrays and objects in `text`, brackets inside strings aside.
std::size_t NestingDepth(std::string_view text) {
  // Brackets are only counted, not matched by kind, since the parser judges validity later.
  // `[{"a":"]"}]` gives 2: the bracket inside the string is skipped.
  std::size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The zero test on closing brackets keeps the unsigned count from wrapping on text such as
      // `]`.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string JsonTypeName(const nlohmann::json& value) {
  if (value.is_number()) return "number";
  return value.type_name();
}

util::Status ReadString(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* value = Find(object, key);
  if (value == nullptr) return util::Ok();
  if (!value->is_string()) return util::Fail(WrongType(key, "string", *value));
  out = value->get_ref<const std::string&>();
  return util::Ok();
}

util::Status ReadOptionalString(const nlohmann::json& object, std::string_view key,
                                std::optional<std::string>& out) {
  const nlohmann::json* value = Find(object, key);
  if (value == nullptr) return util::Ok();
  if (!value->is_string()) return util::Fail(WrongType(key, "string", *value));
  // A present "" sets the optional, which keeps it distinct from a missing key.
  out = value->get_ref<const std::string&>();
  return util::Ok();
}

util::Status ReadInt64(const nlohmann::json& object, std::string_view key, std::int64_t& out) {
  const nlohmann::json* value = Find(object, key);
  if (value == nullptr) return util::Ok();
  if (value->is_number_integer()) {
    // The parser stores non-negative integers as unsigned. Without the bound, 9223372036854775808,
    // one above the int64 maximum, would turn negative; -5 takes the signed branch.
    if (value->is_number_unsigned()) {
      auto u = value->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) {
        return util::Fail(fmt::format(
            "cannot decode number {} into field '{}' of type int64: out of range", u, key));
      }
      out = static_cast<std::int64_t>(u);
    } else {
      out = value->get<std::int64_t>();
    }
    return util::Ok();
  }
  // Refuses 1.0 as well as 1.5, and integers too large for 64 bits, which the parser stores as
  // floats.
  if (value->is_number_float()) {
    return util::Fail(
        fmt::format("cannot decode number {} into field '{}' of type int64", value->dump(), key));
  }
  return util::Fail(WrongType(key, "int64", *value));
}

util::Result<nlohmann::json> ParseJson(std::string_view text) {
  // The parser itself is iterative, but copying a value recurses once per level: a
  // deeply nested answer would exhaust the stack long after it was read.
  if (NestingDepth(text) > kMaxJsonDepth) {
    return util::Fail(fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth));
  }
  try {
    // Parser exceptions stop here and become an error result.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(fmt::format("invalid JSON: {}", e.what()));
  }
}

}  // namespace vorn::api
