/*
 * Reads raw DNS replies: one path walks the message by hand to find an alias, the other lets
 * c-ares parse it and collects the IPv4 addresses. The walk moves a single cursor through header,
 * questions and answer records, and gives up as soon as a piece would run past the end. Neither
 * path keeps anything between calls.
 */
#include "net/dns_answer.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "net/dns_resolver.h"

namespace vorn::net {
namespace {

constexpr std::size_t kHeaderBytes = 12;

std::uint16_t ReadU16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Reads a (possibly compressed) name at `at`; advances `at` past it.
std::optional<std::string> ReadName(const unsigned char* msg, int len, const unsigned char*& at) {
  char* name = nullptr;
  long used = 0;
  if (ares_expand_name(at, msg, len, &name, &used) != ARES_SUCCESS) return std::nullopt;
  std::string out(name);
  ares_free_string(name);
  // The step is the encoded length, not the length of the text: a name that is only a compression
  // pointer moves the cursor by 2 bytes, however long it expands.
  at += used;
  return out;
}

}  // namespace

std::optional<std::string> FindCNAME(std::span<const std::uint8_t> message,
                                     std::string_view owner) {
  if (message.size() < kHeaderBytes || message.size() > INT_MAX) return std::nullopt;
  const unsigned char* msg = message.data();
  const int len = static_cast<int>(message.size());
  const unsigned char* end = msg + len;
  unsigned questions = ReadU16(msg + 4);
  unsigned answers = ReadU16(msg + 6);
  const unsigned char* at = msg + kHeaderBytes;
  for (unsigned i = 0; i < questions; ++i) {
    // Type and class follow the name, 2 bytes each.
    if (!ReadName(msg, len, at) || end - at < 4) return std::nullopt;
    at += 4;
  }
  for (unsigned i = 0; i < answers; ++i) {
    auto name = ReadName(msg, len, at);
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 = 10 bytes, so the data length sits at
    // offset 8.
    if (!name || end - at < 10) return std::nullopt;
    std::uint16_t type = ReadU16(at);
    std::uint16_t rdlength = ReadU16(at + 8);
    at += 10;
    if (end - at < rdlength) return std::nullopt;
    const unsigned char* next = at + rdlength;
    if (type == ns_t_cname && SameDnsName(*name, owner)) {
      auto target = ReadName(msg, len, at);
      // The target name must end within the data length its record declared.
      if (!target || at > next) return std::nullopt;
      return *target;
    }
    at = next;
  }
  return std::nullopt;
}

int ParseAReply(std::span<const std::uint8_t> msg, std::vector<IpAddress>& addresses) {
  if (msg.size() > INT_MAX) return ARES_EBADRESP;
  hostent* host = nullptr;
  int rc = ares_parse_a_reply(msg.data(), static_cast<int>(msg.size()), &host, nullptr, nullptr);
  // Success without a host entry counts as an unreadable reply, so the code below can rely on
  // host.
  if (rc != ARES_SUCCESS || host == nullptr) return rc == ARES_SUCCESS ? ARES_EBADRESP : rc;
  if (host->h_addrtype == AF_INET && host->h_length == 4) {
    for (char** p = host->h_addr_list; p != nullptr && *p != nullptr; ++p) {
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), *p, 4);
      auto ip = IpAddress::V4(b);
      if (std::find(addresses.begin(), addresses.end(), ip) == addresses.end()) {
        addresses.push_back(ip);
      }
    }
  }
  ares_free_hostent(host);
  return ARES_SUCCESS;
}

}  // namespace vorn::net
