/*
 * Reads a PROXY protocol header from the start of a connection's bytes, even when they arrive in
 * pieces. ParseHeader chooses the version by the first byte. ParseV1 and ParseV2 then end in one
 * of three ways: an error, an empty optional when the bytes so far fit but more are needed, or the
 * header with the count of bytes it took up. Nothing is kept between calls, so the caller has to
 * pass everything from the first byte again.
 */
#include "proxyproto/parse.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "proxyproto/wire.h"

namespace vorn::proxyproto {
namespace {

constexpr std::string_view kV1Prefix = "PROXY ";

util::Error Invalid(std::string_view why) {
  return util::Error("invalid PROXY protocol header: " + std::string(why));
}

std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A port as the version 1 line writes it: 1 to 5 decimal digits, at most 65535.
bool ParsePort(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Five digits at most cannot overflow `value`; 70000 gets this far and is refused by the range
  // check.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool ParseIp(Family family, std::string_view text, Endpoint& e) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  // inet_pton needs a terminated string, which a slice of the line is not. For Inet it fills 4
  // bytes and leaves the rest as they were.
  std::string copy(text);
  return inet_pton(family == Family::Inet ? AF_INET : AF_INET6, copy.c_str(), e.ip.data()) == 1;
}

// Gives at least one part, even for an empty line, so the caller may read parts[0] unchecked. Two
// spaces in a row give an empty part, which counts as a field.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t space = line.find(' ', start);
    parts.push_back(line.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return parts;
}

util::Result<std::optional<Parsed>> ParseV1(ByteView data) {
  std::string_view text = AsText(data);
  // Only what has arrived is compared: "PRO" passes and waits for more, "PRX" fails at once.
  std::size_t known = std::min(text.size(), kV1Prefix.size());
  if (text.substr(0, known) != kV1Prefix.substr(0, known)) {
    return util::Fail(Invalid("missing signature"));
  }
  // A line end past the limit does not count, so a peer that never sends one is refused after 107
  // bytes.
  std::string_view window = text.substr(0, std::min(text.size(), kMaxV1Length));
  std::size_t lf = window.find('\n');
  if (lf == std::string_view::npos) {
    if (text.size() >= kMaxV1Length) return util::Fail(Invalid("version 1 line too long"));
    return std::optional<Parsed>();
  }
  if (lf == 0 || window[lf - 1] != '\r') return util::Fail(Invalid("version 1 line without CRLF"));
  // The prefix matched and a CR stands before the LF, so `lf` is at least 7 and the length cannot
  // go below 0. "PROXY UNKNOWN\r\n" has its LF at 14, which leaves 14 - 1 - 6 = 7 characters.
  std::string_view line = window.substr(kV1Prefix.size(), lf - 1 - kV1Prefix.size());

  Parsed parsed;
  parsed.length = lf + 1;
  Header& h = parsed.header;
  h.version = Version::V1;
  auto parts = SplitSpaces(line);
  if (parts[0] == "UNKNOWN") {
    // The rest of an UNKNOWN line is ignored by definition.
    h.command = Command::Proxy;
    h.family = Family::Unspec;
    h.transport = Transport::Unspec;
    return std::optional<Parsed>(std::move(parsed));
  }
  if (parts[0] == "TCP4") {
    h.family = Family::Inet;
  } else if (parts[0] == "TCP6") {
    h.family = Family::Inet6;
  } else {
    return util::Fail(Invalid("unknown version 1 protocol"));
  }
  h.command = Command::Proxy;
  h.transport = Transport::Stream;
  // The protocol, two addresses and two ports.
  if (parts.size() != 5) return util::Fail(Invalid("version 1 line needs four address fields"));
  if (!ParseIp(h.family, parts[1], h.source) || !ParseIp(h.family, parts[2], h.destination)) {
    return util::Fail(Invalid("bad address in version 1 line"));
  }
  if (!ParsePort(parts[3], h.source.port) || !ParsePort(parts[4], h.destination.port)) {
    return util::Fail(Invalid("bad port in version 1 line"));
  }
  return std::optional<Parsed>(std::move(parsed));
}

// Network byte order; the caller has to make sure that two bytes are there.
std::uint16_t U16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Without a zero byte find gives npos, and the whole field is the path.
std::string Path(ByteView b) {
  std::string_view text = AsText(b);
  return std::string(text.substr(0, text.find('\0')));
}

util::Result<std::optional<Parsed>> ParseV2(ByteView data) {
  std::size_t known = std::min(data.size(), wire::kV2Signature.size());
  if (!std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(known),
                  wire::kV2Signature.begin())) {
    return util::Fail(Invalid("missing signature"));
  }
  // Each byte is checked as soon as it is there, so a bad version or family fails without waiting
  // for the rest.
  if (data.size() <= wire::kV2Signature.size()) return std::optional<Parsed>();
  const std::uint8_t verCmd = data[12];
  if ((verCmd >> 4) != 2) return util::Fail(Invalid("unsupported version"));
  if ((verCmd & 0x0F) > 1) return util::Fail(Invalid("unknown command"));
  if (data.size() < 14) return std::optional<Parsed>();
  const std::uint8_t famProto = data[13];
  if ((famProto >> 4) > 3) return util::Fail(Invalid("unknown address family"));
  if ((famProto & 0x0F) > 2) return util::Fail(Invalid("unknown transport protocol"));
  if (data.size() < wire::kV2FixedLength) return std::optional<Parsed>();
  // Counts what follows the fixed part: for Inet without TLVs 4 + 4 + 2 + 2 = 12.
  const std::size_t length = U16(&data[14]);
  if (data.size() < wire::kV2FixedLength + length) return std::optional<Parsed>();

  Parsed parsed;
  parsed.length = wire::kV2FixedLength + length;
  Header& h = parsed.header;
  h.version = Version::V2;
  // The casts give named values only, since larger numbers were refused above.
  h.command = static_cast<Command>(verCmd & 0x0F);
  h.family = static_cast<Family>(famProto >> 4);
  h.transport = static_cast<Transport>(famProto & 0x0F);
  // Bytes after the header stay out of `body`; they are the connection's own data.
  ByteView body = data.subspan(wire::kV2FixedLength, length);

  // Stays 0 for Unspec, so that its whole body is kept as TLVs.
  std::size_t block = 0;
  switch (h.family) {
    case Family::Inet:
      block = wire::kInetBlock;
      break;
    case Family::Inet6:
      block = wire::kInet6Block;
      break;
    case Family::Unix:
      block = wire::kUnixBlock;
      break;
    case Family::Unspec:
      break;
  }
  if (body.size() < block) {
    if (h.command == Command::Proxy) return util::Fail(Invalid("address block too short"));
    // A LOCAL header's addresses mean nothing; keep its bytes without reading them.
    h.family = Family::Unspec;
    h.transport = Transport::Unspec;
    h.tlvs.assign(body.begin(), body.end());
    return std::optional<Parsed>(std::move(parsed));
  }
  // The check above guarantees the whole block, so these fixed offsets stay inside `body`.
  switch (h.family) {
    case Family::Inet:
      std::copy_n(body.begin(), 4, h.source.ip.begin());
      std::copy_n(body.begin() + 4, 4, h.destination.ip.begin());
      h.source.port = U16(&body[8]);
      h.destination.port = U16(&body[10]);
      break;
    case Family::Inet6:
      std::copy_n(body.begin(), 16, h.source.ip.begin());
      std::copy_n(body.begin() + 16, 16, h.destination.ip.begin());
      h.source.port = U16(&body[32]);
      h.destination.port = U16(&body[34]);
      break;
    case Family::Unix:
      h.source.path = Path(body.subspan(0, wire::kUnixPathLength));
      h.destination.path = Path(body.subspan(wire::kUnixPathLength, wire::kUnixPathLength));
      break;
    case Family::Unspec:
      break;
  }
  ByteView rest = body.subspan(block);
  h.tlvs.assign(rest.begin(), rest.end());
  return std::optional<Parsed>(std::move(parsed));
}

}  // namespace

util::Result<std::optional<Parsed>> ParseHeader(ByteView data) {
  if (data.empty()) return std::optional<Parsed>();
  if (data[0] == static_cast<std::uint8_t>(kV1Prefix[0])) return ParseV1(data);
  if (data[0] == wire::kV2Signature[0]) return ParseV2(data);
  return util::Fail(Invalid("missing signature"));
}

}  // namespace vorn::proxyproto
