/*
 * Encodes text with libqrencode and draws the module matrix as lines of coloured blanks.
 */
#include "client/qr_code.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vorn::client {

util::Result<std::string> TerminalQRCode(const std::string& text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) return util::Fail("QR code: " + std::string(std::strerror(errno)));
  constexpr const char* kDark = "\x1b[47m  \x1b[0m";
  constexpr const char* kLight = "\x1b[40m  \x1b[0m";
  constexpr int kQuiet = 1;
  const int width = code->width;
  std::string out;
  // Coordinates -1 and `width` are the quiet zone, so a code 21 modules wide gives 23 lines.
  for (int y = -kQuiet; y < width + kQuiet; ++y) {
    for (int x = -kQuiet; x < width + kQuiet; ++x) {
      const bool inside = x >= 0 && y >= 0 && x < width && y < width;
      // The lowest bit of a module's byte marks it dark; `inside` is tested first to keep the
      // index within `data`.
      const bool dark = inside && (code->data[y * width + x] & 1) != 0;
      out += dark ? kDark : kLight;
    }
    out += '\n';
  }
  return out;
}

}  // namespace vorn::client
