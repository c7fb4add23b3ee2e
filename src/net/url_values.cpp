/*
 * Builds the text of a query or form from escaped keys and values.
 */
#include "net/url_values.h"

#include <cctype>

#include "net/ascii.h"

namespace vorn::net {

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that the shift below gives 0 to 15: byte 0xC3 becomes "%C3".
    auto u = static_cast<unsigned char>(c);
    if (IsAsciiAlnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0f];
    }
  }
  return out;
}

std::string EncodeUrlValues(const UrlValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = QueryEscape(key);
    // A key with no values adds nothing; an empty value still gives "key=".
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace vorn::net
