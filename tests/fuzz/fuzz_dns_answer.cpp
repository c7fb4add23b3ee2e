// DNS answers from a hostile or broken server: the CNAME search and the A record
// reading. Input: [owner length][owner][message].

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "net/dns_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t ownerLength = std::min<std::size_t>(data[0], size - 1);
  const std::string_view owner(reinterpret_cast<const char*>(data + 1), ownerLength);
  // The message in a buffer of its own size, so that a read past it is caught.
  const std::vector<std::uint8_t> message(data + 1 + ownerLength, data + size);
  (void)vorn::net::FindCNAME(message, owner);
  std::vector<vorn::net::IpAddress> addresses;
  (void)vorn::net::ParseAReply(message, addresses);
  return 0;
}
