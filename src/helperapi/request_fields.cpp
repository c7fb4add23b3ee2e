/*
 * Checks JSON values from the page and copies them into record fields, reporting each mismatch as
 * a validation error with the key, a rule name and a readable message. The shape check rejects
 * non-objects and undeclared keys, and the overloads of DecodeField then convert one value each,
 * chosen by the type of the destination. A destination is written only after its value has passed.
 */
#include "helperapi/request_fields.h"

#include <fmt/format.h>

#include "api/json_fields.h"
#include "api/validation_error.h"

namespace vorn::helperapi {
namespace {

// At most `limit` bytes of `s`, cut at a character boundary.
std::string Shorten(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // The size test above makes s[end] a valid index. Bytes of the form 10xxxxxx continue a UTF-8
  // character, so the cut moves back to that character's first byte: with a limit of 64 and a
  // two-byte character at 63 and 64, the cut falls at 63. The dots come on top of the limit.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "...";
}

util::Error WrongType(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return DecodeError(
      std::string(key), "invalid_type",
      fmt::format("Invalid '{}': expected {}, got {}", key, want, api::JsonTypeName(got)));
}

// The limit counts bytes, not characters, and is inclusive: 65536 bytes pass and 65537 fail.
util::Status CheckLength(std::string_view key, const std::string& text) {
  if (text.size() <= kMaxTextBytes) return util::Ok();
  return util::Fail(
      DecodeError(std::string(key), "too_long",
                  fmt::format("Invalid '{}': longer than {} bytes", key, kMaxTextBytes)));
}

}  // namespace

util::Error DecodeError(std::string param, std::string rule, std::string description) {
  api::ValidationError v;
  v.ErrorCode = "BadRequest";
  v.ErrorDescription = std::move(description);
  v.Param = std::move(param);
  v.Rule = std::move(rule);
  return util::Error::Of(std::move(v));
}

util::Status DecodeField(std::string_view key, const nlohmann::json& value, std::string& out) {
  if (value.is_null()) return util::Ok();
  if (!value.is_string()) return util::Fail(WrongType(key, "string", value));
  // Taking a reference lets an overlong text be refused before it is copied.
  const auto& text = value.get_ref<const std::string&>();
  if (auto s = CheckLength(key, text); !s) return s;
  out = text;
  return util::Ok();
}

util::Status DecodeField(std::string_view key, const nlohmann::json& value,
                         std::optional<std::string>& out) {
  // Null clears the optional, while the string and integer overloads keep the value they had. An
  // empty string is stored as a present "", so it stays distinct from no value.
  if (value.is_null()) {
    out.reset();
    return util::Ok();
  }
  std::string text;
  if (auto s = DecodeField(key, value, text); !s) return s;
  out = std::move(text);
  return util::Ok();
}

util::Status DecodeField(std::string_view key, const nlohmann::json& value, std::int64_t& out) {
  if (value.is_null()) return util::Ok();
  // The unsigned case must come first, because is_number_integer is also true for unsigned numbers
  // and would let 9223372036854775808 through to a signed conversion. Floating-point values, even
  // 1.0, match neither test and are reported as the wrong type.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      return util::Fail(DecodeError(std::string(key), "invalid_type",
                                    fmt::format("Invalid '{}': number out of range", key)));
    }
    out = static_cast<std::int64_t>(u);
    return util::Ok();
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return util::Ok();
  }
  return util::Fail(WrongType(key, "integer", value));
}

util::Status CheckRequestShape(const nlohmann::json& request,
                               std::span<const std::string_view> keys) {
  if (request.is_null()) return util::Ok();
  if (!request.is_object()) {
    return util::Fail(DecodeError(
        "", "invalid_type",
        fmt::format("Invalid request: expected an object, got {}", api::JsonTypeName(request))));
  }
  for (const auto& item : request.items()) {
    bool known = false;
    for (std::string_view k : keys) known = known || k == item.key();
    if (!known) {
      // The key is text chosen by the sender, so its length is bounded before it goes into the
      // error.
      std::string key = Shorten(item.key(), 64);
      return util::Fail(DecodeError(key, "unknown_field",
                                    fmt::format("Invalid request: unknown field '{}'", key)));
    }
  }
  return util::Ok();
}

}  // namespace vorn::helperapi
