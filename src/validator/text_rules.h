#pragma once

#include <string_view>

namespace vorn::validator {

// Checks on text shared by the built-in and the system's own rules. All run in time
// linear in the input.

bool IsHostnameRfc952(std::string_view s);
bool IsHostnameRfc1123(std::string_view s);
bool IsHostnamePort(std::string_view s);  // host part optional, port 1-65535
bool IsDnsRfc1035Label(std::string_view s);
bool IsFqdnWithPunycode(std::string_view s);
bool IsSlug(std::string_view s);
bool IsEmail(std::string_view s);
bool IsUuid(std::string_view s);
bool IsBase64(std::string_view s);
bool IsIP(std::string_view s);
bool IsIPv4(std::string_view s);
bool IsIPv6(std::string_view s);

// The slug pattern is compiled when the validator registers its rules rather than on
// first use; this forces that.
void CompileSlugPattern();

}  // namespace vorn::validator
