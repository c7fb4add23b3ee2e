#pragma once

#include <string>

#include "util/error.h"

namespace vorn::client {

// `text` as a QR code for a terminal (error correction M, a quiet zone of one module):
// every module is two character cells, dark modules on a white background, light ones
// on a black background, each cell pair followed by the attribute reset.
util::Result<std::string> TerminalQRCode(const std::string& text);

}  // namespace vorn::client
