// Connection-protocol messages from a hostile server: the answers to the login, then
// global requests, replies, channel opens, data, window adjusts, requests and closes in
// any order. Input: a sequence of [u16 length][message].

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ssh/fuzz_hooks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<vorn::ssh::ByteView> messages;
  std::size_t pos = 0;
  while (pos + 2 <= size && messages.size() < 256) {
    std::size_t n = (std::size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    if (n > size - pos) n = size - pos;
    messages.emplace_back(data + pos, n);
    pos += n;
  }
  vorn::ssh::detail::FeedConnectionMessages(messages, vorn::ssh::detail::Login::Real);
  return 0;
}
