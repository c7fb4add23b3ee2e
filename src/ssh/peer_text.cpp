/*
 * Copies peer text one character at a time, replacing what is not printable and stopping at the
 * byte limit. PrintableSequence decodes and vets one multi-byte character, and PeerText decides
 * how far to advance when it refuses.
 */
#include "ssh/peer_text.h"

#include <algorithm>

namespace vorn::ssh {

namespace {

// Length of the UTF-8 sequence at the front of `s` that encodes a printable
// character, or 0 when it is malformed, overlong, a surrogate or a C1 control.
std::size_t PrintableSequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t len = 0;
  char32_t cp = 0;
  // Leads 0xc0 and 0xc1 could only start overlong forms, and those above 0xf4 only values past
  // U+10FFFF.
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    cp = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  if (cp >= 0x80 && cp <= 0x9f) return 0;
  return len;
}

}  // namespace

std::string PeerText(std::string_view text, std::size_t maxBytes, bool multiLine) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + 3);
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    std::size_t take = 1;
    std::string_view piece;
    if (c >= 0x20 && c < 0x7f) {
      piece = text.substr(0, 1);
    } else if (multiLine && (c == '\n' || c == '\t')) {
      piece = text.substr(0, 1);
    } else if (multiLine && c == '\r') {
      text.remove_prefix(1);
      continue;
    } else if (c >= 0x80) {
      if (const std::size_t len = PrintableSequence(text); len > 0) {
        take = len;
        piece = text.substr(0, len);
      } else {
        // A well-formed C1 control is one character, so one mark.
        const bool c1 =
            c == 0xc2 && text.size() > 1 && (static_cast<unsigned char>(text[1]) & 0xe0) == 0x80;
        // c2 85 gives one '?', while other refused sequences advance a single byte, so their
        // remaining bytes are judged afresh.
        take = c1 ? 2 : 1;
        piece = "?";
      }
    } else {
      piece = "?";
    }
    // Tested before appending, so a character is never split. The dots come on top of the limit:
    // with maxBytes 4, "abc" followed by a three-byte character gives "abc...", and the result can
    // reach maxBytes + 3.
    if (out.size() + piece.size() > maxBytes) {
      out += "...";
      break;
    }
    out += piece;
    text.remove_prefix(take);
  }
  return out;
}

}  // namespace vorn::ssh
