/*
 * Tests and converts single bytes by fixed ASCII ranges; bytes from 128 up are not alphanumeric
 * and pass through both case conversions unchanged.
 */
#pragma once

namespace vorn::net {

// Locale-independent character classes for protocol text.
constexpr bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr unsigned char AsciiUpper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}
constexpr unsigned char AsciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace vorn::net
