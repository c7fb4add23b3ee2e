#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proxyproto/parse.h"
#include "util/error.h"

namespace vorn::client {

// Bytes read in one go from the front of a forwarded connection.
inline constexpr std::size_t kProxyReadBuffer = 4096;

struct ProxyRead {
  proxyproto::Header header;
  // Bytes that arrived together with the header: the start of the payload.
  std::vector<std::uint8_t> readAhead;
};

// Reads one PROXY protocol header (version 1 or 2) from the start of a stream.
// `readSome(span)` is awaited for more bytes and yields the count read, 0 at the end of
// the stream. Payload bytes read past the header come back in `readAhead`.
template <class ReadSome>
asio::awaitable<util::Result<ProxyRead>> ReadProxyHeader(ReadSome readSome) {
  std::vector<std::uint8_t> buffer(kProxyReadBuffer);
  std::size_t have = 0;
  while (true) {
    auto parsed = proxyproto::ParseHeader(proxyproto::ByteView(buffer.data(), have));
    if (!parsed) co_return util::Fail(parsed.error());
    if (parsed->has_value()) {
      ProxyRead out{std::move((*parsed)->header), {}};
      out.readAhead.assign(buffer.begin() + static_cast<std::ptrdiff_t>((*parsed)->length),
                           buffer.begin() + static_cast<std::ptrdiff_t>(have));
      co_return out;
    }
    // A version 2 header may be longer than the buffer.
    if (have == buffer.size()) buffer.resize(std::min(buffer.size() * 2, proxyproto::kMaxV2Length));
    util::Result<std::size_t> n =
        co_await readSome(std::span<std::uint8_t>(buffer.data() + have, buffer.size() - have));
    if (!n) co_return util::Fail(n.error());
    if (*n == 0)
      co_return util::Fail("unexpected end of stream before the PROXY protocol header ended");
    have += *n;
  }
}

}  // namespace vorn::client
