#pragma once

#include <cstddef>
#include <optional>

#include "proxyproto/header.h"
#include "util/error.h"

namespace vorn::proxyproto {

struct Parsed {
  Header header;
  std::size_t length = 0;  // bytes of `data` the header took; the rest is payload
};

// Reads a version 1 or 2 header from the start of `data`, the first bytes of a stream.
// nullopt: `data` is a correct beginning but too short to decide; read more and call
// again with everything read so far. An error: the stream does not begin with a valid
// header (the decision is made as early as the bytes allow).
util::Result<std::optional<Parsed>> ParseHeader(ByteView data);

}  // namespace vorn::proxyproto
