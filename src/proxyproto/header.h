#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorn::proxyproto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class Version : std::uint8_t { V1 = 1, V2 = 2 };

// LOCAL: the connection was made by the proxy itself (health checks); the addresses carry
// no meaning. PROXY: the connection is relayed for the source address.
enum class Command : std::uint8_t { Local = 0, Proxy = 1 };

enum class Family : std::uint8_t { Unspec = 0, Inet = 1, Inet6 = 2, Unix = 3 };
enum class Transport : std::uint8_t { Unspec = 0, Stream = 1, Datagram = 2 };

// One endpoint of the relayed connection: an IP address with a port (Inet, Inet6) or a
// socket path (Unix).
struct Endpoint {
  std::array<std::uint8_t, 16> ip{};  // the first 4 bytes for Inet
  std::uint16_t port = 0;
  std::string path;  // Unix only, at most 108 bytes

  bool operator==(const Endpoint&) const = default;
};

// A PROXY protocol header as it arrived. Written out again with `Format` it gives the
// same header in the same version.
struct Header {
  Version version = Version::V2;
  Command command = Command::Proxy;
  Family family = Family::Unspec;
  Transport transport = Transport::Unspec;
  Endpoint source;
  Endpoint destination;
  // Version 2 only: what follows the address block (type-length-value records), kept
  // as is so that it reaches the application unchanged.
  Bytes tlvs;

  bool operator==(const Header&) const = default;

  // True when the header names real addresses (a relayed TCP or UDP connection, or a
  // Unix socket).
  bool HasAddresses() const;
  // "192.0.2.1:5000", "[2001:db8::1]:443", a socket path, or "unknown".
  std::string SourceText() const;
  std::string DestinationText() const;

  // The header on the wire in `version`. A version 1 header that names no TCP addresses
  // is written as "PROXY UNKNOWN\r\n".
  Bytes Format() const;
};

// The longest headers each version allows.
inline constexpr std::size_t kMaxV1Length = 107;
inline constexpr std::size_t kMaxV2Length = 16 + 65535;

}  // namespace vorn::proxyproto
