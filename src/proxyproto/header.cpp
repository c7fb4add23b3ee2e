/*
 * Turns a PROXY protocol header back into bytes and gives its endpoints as text. Format picks the
 * writer by version. The two text methods share one path that first asks HasAddresses, while
 * FormatV2 writes the address block by family alone, so a LOCAL header can keep addresses on the
 * wire that read "unknown" as text.
 */
#include "proxyproto/header.h"

#include <arpa/inet.h>

#include <string_view>

#include "proxyproto/wire.h"

namespace vorn::proxyproto {
namespace {

// For Inet only the first 4 bytes of `ip` are read.
std::string IpText(Family family, const Endpoint& e) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int af = family == Family::Inet ? AF_INET : AF_INET6;
  if (inet_ntop(af, e.ip.data(), buf, sizeof buf) == nullptr) return "unknown";
  return buf;
}

std::string EndpointText(const Header& h, const Endpoint& e) {
  if (!h.HasAddresses()) return "unknown";
  switch (h.family) {
    case Family::Inet:
      return IpText(h.family, e) + ":" + std::to_string(e.port);
    case Family::Inet6:
      return "[" + IpText(h.family, e) + "]:" + std::to_string(e.port);
    case Family::Unix:
      return e.path;
    case Family::Unspec:
      break;
  }
  return "unknown";
}

// Network byte order: 443 (0x01BB) goes out as 01 BB.
void PutU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The field has a fixed size: a shorter path is filled up with zeros, a longer one cut, and one
// that fits exactly has no zero at its end.
void PutPath(Bytes& out, const std::string& path) {
  std::size_t n = path.size() < wire::kUnixPathLength ? path.size() : wire::kUnixPathLength;
  out.insert(out.end(), path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), wire::kUnixPathLength - n, 0);
}

Bytes FormatV1(const Header& h) {
  std::string line;
  const bool tcp = h.command == Command::Proxy && h.transport == Transport::Stream &&
                   (h.family == Family::Inet || h.family == Family::Inet6);
  // A LOCAL command, a datagram or a Unix socket has no other form in version 1; the addresses are
  // not written.
  if (!tcp) {
    line = "PROXY UNKNOWN\r\n";
  } else {
    line = h.family == Family::Inet ? "PROXY TCP4 " : "PROXY TCP6 ";
    line += IpText(h.family, h.source) + " " + IpText(h.family, h.destination) + " ";
    line += std::to_string(h.source.port) + " " + std::to_string(h.destination.port) + "\r\n";
  }
  return Bytes(line.begin(), line.end());
}

Bytes FormatV2(const Header& h) {
  Bytes block;
  switch (h.family) {
    case Family::Inet:
      block.insert(block.end(), h.source.ip.begin(), h.source.ip.begin() + 4);
      block.insert(block.end(), h.destination.ip.begin(), h.destination.ip.begin() + 4);
      PutU16(block, h.source.port);
      PutU16(block, h.destination.port);
      break;
    case Family::Inet6:
      block.insert(block.end(), h.source.ip.begin(), h.source.ip.end());
      block.insert(block.end(), h.destination.ip.begin(), h.destination.ip.end());
      PutU16(block, h.source.port);
      PutU16(block, h.destination.port);
      break;
    case Family::Unix:
      PutPath(block, h.source.path);
      PutPath(block, h.destination.path);
      break;
    case Family::Unspec:
      break;
  }
  // The length field counts the address block and the TLVs, not the fixed part before them.
  std::size_t length = block.size() + h.tlvs.size();
  if (length > 0xFFFF) length = 0xFFFF;  // Parsed headers never exceed it.
  Bytes out(wire::kV2Signature.begin(), wire::kV2Signature.end());
  // High half version 2, low half the command: 0x21 for PROXY. The next byte pairs family and
  // transport the same way, 0x11 for a stream over Inet.
  out.push_back(static_cast<std::uint8_t>(0x20 | static_cast<std::uint8_t>(h.command)));
  out.push_back(static_cast<std::uint8_t>((static_cast<std::uint8_t>(h.family) << 4) |
                                          static_cast<std::uint8_t>(h.transport)));
  PutU16(out, static_cast<std::uint16_t>(length));
  out.insert(out.end(), block.begin(), block.end());
  // The block is at most two Unix paths, far below 0xFFFF, so this cannot go below 0; only TLVs
  // are ever cut.
  std::size_t room = length - block.size();
  out.insert(out.end(), h.tlvs.begin(), h.tlvs.begin() + static_cast<std::ptrdiff_t>(room));
  return out;
}

}  // namespace

bool Header::HasAddresses() const {
  return command == Command::Proxy && family != Family::Unspec && transport != Transport::Unspec;
}

std::string Header::SourceText() const {
  return EndpointText(*this, source);
}

std::string Header::DestinationText() const {
  return EndpointText(*this, destination);
}

Bytes Header::Format() const {
  return version == Version::V1 ? FormatV1(*this) : FormatV2(*this);
}

}  // namespace vorn::proxyproto
