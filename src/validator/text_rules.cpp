/*
 * Decides whether text has the form of a host name, address, slug, mail address, UUID or base64
 * data. Most checks run one anchored RE2 pattern through Matches, each compiled once and kept in a
 * function-local static. IP checks go to inet_pton, and IsHostnamePort splits the text first and
 * then reuses the RFC 1123 host check.
 */
#include "validator/text_rules.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <charconv>
#include <string>

#include "validator/url.h"

namespace vorn::validator {
namespace {

// PartialMatch would accept a hit anywhere, so every pattern passed here must carry its own "^"
// and "$".
bool Matches(const RE2& re, std::string_view s) {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

// Unicode ranges that mail addresses may use beside ASCII letters and digits.
#define VORN_EMAIL_UNICODE "\\x{00A0}-\\x{D7FF}\\x{F900}-\\x{FDCF}\\x{FDF0}-\\x{FFEF}"

const RE2& SlugPattern() {
  static const RE2 re("^[a-z0-9]([a-z0-9-]*[a-z0-9])?$");
  return re;
}

}  // namespace

// The first label must start with a letter, later ones may start with a digit. A label holds at
// most 1 + 61 + 1 = 63 characters.
bool IsHostnameRfc952(std::string_view s) {
  static const RE2 re(
      "^[a-zA-Z]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(\\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*"
      "$");
  return Matches(re, s);
}

bool IsHostnameRfc1123(std::string_view s) {
  static const RE2 re(
      "^([a-zA-Z0-9]{1}[a-zA-Z0-9-]{0,62}){1}(\\.[a-zA-Z0-9]{1}[a-zA-Z0-9-]{0,62})*?$");
  return Matches(re, s);
}

bool IsHostnamePort(std::string_view s) {
  auto split = SplitHostPort(s);
  if (!split) return false;
  const auto& [host, port] = *split;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // A signed or non-numeric port such as "-1" or "80x" fails the parse or leaves characters over;
  // a value too large for unsigned sets ec.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || value == 0 ||
      value > 65535) {
    return false;
  }
  return host.empty() || IsHostnameRfc1123(host);
}

bool IsDnsRfc1035Label(std::string_view s) {
  static const RE2 re("^[a-z]([-a-z0-9]*[a-z0-9])?$");
  return Matches(re, s);
}

bool IsFqdnWithPunycode(std::string_view s) {
  static const RE2 re(
      "^([a-zA-Z0-9]{1}[a-zA-Z0-9-]{0,62})(\\.[a-zA-Z0-9]{1}[a-zA-Z0-9-]{0,62})*?"
      "(\\.[a-zA-Z]{1}[a-zA-Z0-9-]{0,62})\\.?$");
  return !s.empty() && Matches(re, s);
}

void CompileSlugPattern() {
  (void)SlugPattern();
}

bool IsSlug(std::string_view s) {
  return !s.empty() && Matches(SlugPattern(), s);
}

bool IsEmail(std::string_view s) {
  static const RE2 re("^[a-zA-Z0-9!#$%&'*+/=?^_`{|}~" VORN_EMAIL_UNICODE
                      "-]+"
                      "(\\.[a-zA-Z0-9!#$%&'*+/=?^_`{|}~" VORN_EMAIL_UNICODE
                      "-]+)*"
                      "@([a-zA-Z0-9" VORN_EMAIL_UNICODE "]([a-zA-Z0-9" VORN_EMAIL_UNICODE
                      "-]*[a-zA-Z0-9" VORN_EMAIL_UNICODE
                      "])?\\.)+"
                      "[a-zA-Z" VORN_EMAIL_UNICODE "]([a-zA-Z0-9" VORN_EMAIL_UNICODE
                      "-]*[a-zA-Z" VORN_EMAIL_UNICODE "])?\\.?$");
  return s.size() <= 320 && Matches(re, s);
}

bool IsUuid(std::string_view s) {
  static const RE2 re(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return Matches(re, s);
}

bool IsBase64(std::string_view s) {
  // The last group is mandatory, so empty text fails; "ab==" and "abcd" pass.
  static const RE2 re(
      "^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=|[A-Za-z0-9+/]{4})$");
  return Matches(re, s);
}

bool IsIPv4(std::string_view s) {
  if (s.size() > 15 || s.find('\0') != std::string_view::npos) return false;
  std::string text(s);
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool IsIPv6(std::string_view s) {
  // 45 characters is the longest text form, an IPv6 address ending in dotted IPv4.
  if (s.size() > 45 || s.find(':') == std::string_view::npos ||
      s.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string text(s);
  in6_addr addr{};
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

bool IsIP(std::string_view s) {
  return IsIPv4(s) || IsIPv6(s);
}

}  // namespace vorn::validator
