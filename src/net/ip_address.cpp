/*
 * Converts IP addresses between text, socket structures and one value type, and splits or joins
 * host and port strings. Parse and FromSockaddr both finish in V4 or V6, so the stored layout is
 * decided in one place: bytes in network order, an IPv4 address in the first four. The text forms
 * come from inet_pton and inet_ntop, with the IPv6 zone handled around them because those calls do
 * not know it. The host and port functions work on text alone and never check that a host or port
 * is valid.
 */
#include "net/ip_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace vorn::net {

IpAddress IpAddress::V4(std::array<std::uint8_t, 4> bytes) {
  // Bytes 4 to 15 keep their zeros. The defaulted comparison looks at all sixteen, so leftovers
  // there would make equal IPv4 addresses differ.
  IpAddress a;
  a.family_ = AF_INET;
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  return a;
}

IpAddress IpAddress::V6(std::array<std::uint8_t, 16> bytes, std::uint32_t scopeId) {
  IpAddress a;
  a.family_ = AF_INET6;
  a.bytes_ = bytes;
  a.scopeId_ = scopeId;
  return a;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  if (text.empty() || text.size() > 128) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
    return V4({buf[0], buf[1], buf[2], buf[3]});
  }
  std::uint32_t scope = 0;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    std::string zone = s.substr(pct + 1);
    s.resize(pct);
    if (zone.empty()) return std::nullopt;
    // An interface name wins over a number: "%3" means index 3 only if no interface is called "3".
    scope = if_nametoindex(zone.c_str());
    if (scope == 0) {
      // A numeric zone is an interface index.
      char* end = nullptr;
      unsigned long n = std::strtoul(zone.c_str(), &end, 10);
      // "3x" fails because `end` stops at the x; 0 is refused because a scope of 0 stands for no
      // zone.
      if (end == nullptr || *end != '\0' || n == 0 || n > UINT32_MAX) return std::nullopt;
      scope = static_cast<std::uint32_t>(n);
    }
  }
  // An IPv4 address with a zone also ends as nullopt, since what is left before the '%' is not
  // IPv6.
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return V6(buf, scope);
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::FromSockaddr(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return std::nullopt;
  // The length is checked before the copy, so a truncated structure is never read past its end.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return V4(b);
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return V6(b, in6.sin6_scope_id);
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::To4() const {
  if (family_ == AF_INET) return *this;
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes_.data(), kMappedPrefix, 12) != 0) return std::nullopt;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  inet_ntop(family_, bytes_.data(), buf, sizeof buf);
  std::string out(buf);
  if (family_ == AF_INET6 && scopeId_ != 0) {
    char name[IF_NAMESIZE] = {};
    out += '%';
    // An index whose interface is gone is written as a number, which Parse reads back.
    out += if_indextoname(scopeId_, name) != nullptr ? std::string(name) : std::to_string(scopeId_);
  }
  return out;
}

socklen_t IpAddress::ToSockaddr(std::uint16_t port, sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (family_ == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, bytes_.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(&in6->sin6_addr, bytes_.data(), 16);
  in6->sin6_scope_id = scopeId_;
  return sizeof(sockaddr_in6);
}

std::optional<HostPort> SplitHostPort(std::string_view address, std::string* error) {
  auto fail = [&](std::string_view why) -> std::optional<HostPort> {
    if (error != nullptr) *error = "address " + std::string(address) + ": " + std::string(why);
    return std::nullopt;
  };
  // The last colon separates the port, as in "[2001:db8::1]:443".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // In "[::1]" the colon found above lies inside the brackets, so the missing port has to be
    // caught here.
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != colon) return fail("unexpected ']' in address");
    out.host = std::string(address.substr(1, close - 1));
    if (out.host.find('[') != std::string::npos) return fail("unexpected '[' in address");
  } else {
    out.host = std::string(address.substr(0, colon));
    // An unbracketed "::1:80" would leave "::1" as the host and is refused as ambiguous.
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
    if (out.host.find_first_of("[]") != std::string::npos) {
      return fail("unexpected '[' in address");
    }
  }
  // The port may be empty: "host:" succeeds with port "".
  out.port = std::string(address.substr(colon + 1));
  if (out.port.find_first_of("[]") != std::string::npos) return fail("unexpected ']' in address");
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The host must come without brackets, as SplitHostPort returns it: "::1" and "443" give
  // "[::1]:443".
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace vorn::net
