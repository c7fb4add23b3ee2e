/*
 * Keeps header lines as a list of name and value pairs, and checks names and values on request.
 * Valid names are brought to one spelling both when stored and when looked up, so a plain string
 * comparison matches them in any letter case. Adding a name again keeps the earlier lines.
 */
#include "net/http_headers.h"

#include <algorithm>
#include <cctype>

#include "net/ascii.h"

namespace vorn::net {
namespace {

bool IsTokenChar(unsigned char c) {
  if (IsAsciiAlnum(c)) return true;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool IsValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool IsValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // count as below 0x20.
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::string CanonicalHeaderKey(std::string_view name) {
  // Such a name is stored and compared as written, so its letter case matters.
  if (!IsValidHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? AsciiUpper(u) : AsciiLower(u));
    // Only the character after a dash is raised again: "x-request-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

void HttpHeaders::Add(std::string_view name, std::string value) {
  lines_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void HttpHeaders::Set(std::string_view name, std::string value) {
  // The new line goes to the end of the list, not to the place of the old one.
  Del(name);
  Add(name, std::move(value));
}

void HttpHeaders::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  std::erase_if(lines_, [&](const Line& l) { return l.first == key; });
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& [k, v] : lines_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : lines_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

}  // namespace vorn::net
