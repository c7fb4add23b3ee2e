/*
 * Builds request paths from a format and typed arguments, and blanks credentials in queries that
 * are about to be shown. `FormatPath` passes text arguments through `EscapePathSegment`, so an
 * argument cannot add a slash or start a query. `RedactedQuery` asks `IsSecretQueryKey` about each
 * key and leaves its input unchanged.
 */
#include "api/catalogue/path.h"

#include <array>

#include "net/ascii.h"

namespace vorn::api {

std::string EscapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The unsigned value keeps the table index within 0 to 15: byte 0xC3 gives 12 and 3, hence
    // "%C3". A negative `char` would index before the table.
    auto u = static_cast<unsigned char>(c);
    if (net::IsAsciiAlnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0f];
    }
  }
  return out;
}

util::Result<std::string> FormatPath(std::string_view format, std::span<const PathArg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A '%' at the end or before any other letter is copied as it stands.
    if (format[i] != '%' || i + 1 >= format.size() ||
        (format[i + 1] != 'd' && format[i + 1] != 's')) {
      out += format[i];
      continue;
    }
    const bool text = format[++i] == 's';
    // Kinds must agree in order: "%d" with a text argument fails, as does running out of
    // arguments.
    if (next >= args.size() || args[next].isText != text) {
      return util::Fail("path \"" + std::string(format) + "\": arguments do not match");
    }
    const PathArg& arg = args[next++];
    if (!text) {
      out += std::to_string(arg.id);
    } else if (arg.text.empty() || arg.text == "." || arg.text == "..") {
      return util::Fail("path \"" + std::string(format) + "\": refusing the path segment \"" +
                        std::string(arg.text) + "\"");
    } else {
      out += EscapePathSegment(arg.text);
    }
  }
  // Leftover arguments are an error too, so a call cannot silently lose one.
  if (next != args.size()) {
    return util::Fail("path \"" + std::string(format) + "\": arguments do not match");
  }
  return out;
}

bool IsSecretQueryKey(std::string_view key) {
  static constexpr std::array<std::string_view, 11> kSecret = {
      "access_token", "api_key",       "code_verifier", "device_code", "key",      "otp",
      "password",     "refresh_token", "secret",        "token",       "user_code"};
  for (std::string_view s : kSecret) {
    if (key == s) return true;
  }
  return false;
}

std::optional<Query> RedactedQuery(const Query& query) {
  std::optional<Query> out;
  for (const auto& [key, values] : query) {
    if (!IsSecretQueryKey(key)) continue;
    // The copy is made at the first secret key only, and the loop keeps walking the untouched
    // original.
    if (!out) out = query;
    for (auto& v : (*out)[key]) v = "xxxxx";
  }
  return out;
}

}  // namespace vorn::api
