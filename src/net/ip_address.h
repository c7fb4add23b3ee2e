#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::net {

// An IPv4 or IPv6 address (IPv6 with an optional zone index).
class IpAddress {
 public:
  static IpAddress V4(std::array<std::uint8_t, 4> bytes);
  static IpAddress V6(std::array<std::uint8_t, 16> bytes, std::uint32_t scopeId = 0);

  // A literal address: "192.0.2.1", "2001:db8::1", "fe80::1%eth0" (brackets are not accepted).
  static std::optional<IpAddress> Parse(std::string_view text);
  // From a socket address of family AF_INET or AF_INET6.
  static std::optional<IpAddress> FromSockaddr(const sockaddr* addr, socklen_t len);

  bool IsV4() const { return family_ == AF_INET; }
  bool IsV6() const { return family_ == AF_INET6; }
  int Family() const { return family_; }

  // The 4-byte form when this is IPv4 or IPv4-mapped IPv6 ("::ffff:a.b.c.d").
  std::optional<IpAddress> To4() const;

  // "192.0.2.1", "2001:db8::1", "fe80::1%eth0".
  std::string ToString() const;
  // Fills `out` with this address and `port`; returns the length used.
  socklen_t ToSockaddr(std::uint16_t port, sockaddr_storage& out) const;

  bool operator==(const IpAddress& other) const = default;

 private:
  int family_ = AF_INET;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first four
  std::uint32_t scopeId_ = 0;
};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port". The host comes back without
// brackets. Errors read like "address example.com: missing port in address".
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> SplitHostPort(std::string_view address, std::string* error = nullptr);

// "host:port", with brackets around hosts that contain ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace vorn::net
