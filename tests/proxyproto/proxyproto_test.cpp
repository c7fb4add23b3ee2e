/*
 * Holds `ParseHeader` and `Header::Format` to the same bytes, in both the text form (version 1)
 * and the binary form (version 2) of the PROXY protocol. Small helpers build the wire bytes by
 * hand, so that the expectations do not depend on the code under test. A table of valid headers is
 * parsed, compared field by field, written back and then cut short at each length; a second table
 * holds streams that must be refused. The parser has three outcomes, which the tests keep apart:
 * an error, an empty optional when more bytes are needed, and a header with its length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxyproto/header.h"
#include "proxyproto/parse.h"

namespace vorn::proxyproto {
namespace {

// A literal passed here ends at its first NUL, because the view is made from a C string. Headers
// with binary content are therefore put together by `V2` instead.
Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The signature that begins a version 2 header. The "broken signature" case further down repeats
// it with only the last byte changed, so a parser that compares fewer bytes would let that case
// through.
const Bytes kSig = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// The high half of `verCmd` is the version and the low half the command; `famProto` holds family
// and transport in the same way, so 0x21 with 0x11 is version 2, PROXY, IPv4 over a stream. The
// body length follows in two bytes, high byte first: 12 bytes give 0x00 0x0C, 216 give 0x00 0xD8.
// A body above 65535 bytes would not fit that field.
Bytes V2(std::uint8_t verCmd, std::uint8_t famProto, const Bytes& body) {
  Bytes out = kSig;
  out.push_back(verCmd);
  out.push_back(famProto);
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Two fields of 108 bytes each, source first, padded with zeros. Neither copy checks its length,
// so both paths must fit in 108 bytes: a longer source would run into the destination, a longer
// destination past the block.
Bytes UnixBlock(std::string_view src, std::string_view dst) {
  Bytes block(216, 0);
  std::copy(src.begin(), src.end(), block.begin());
  std::copy(dst.begin(), dst.end(), block.begin() + 108);
  return block;
}

// `wire` is the header alone; the test adds the payload. `source` and `destination` are the
// printed forms, which are "unknown" for a LOCAL header even when it carries addresses. `tlvBytes`
// counts raw bytes, type and length included, so the one record used below counts as 6.
struct ValidCase {
  std::string name;
  Bytes wire;
  Version version;
  Command command;
  Family family;
  std::string source;
  std::string destination;
  std::size_t tlvBytes;
  // What `Format` writes; empty: the same bytes as `wire`.
  Bytes formatted;
};

std::vector<ValidCase> ValidCases() {
  // Source address, destination address, then the two ports with the high byte first: 0x1388 is
  // 5000 and 0x01BB is 443.
  const Bytes inet = {192, 0, 2, 1, 198, 51, 100, 7, 0x13, 0x88, 0x01, 0xBB};
  // Two addresses of 16 bytes and two ports of 2 bytes make 36.
  Bytes inet6(36, 0);
  inet6[15] = 1;                       // ::1
  inet6[16] = 0x20, inet6[17] = 0x01;  // 2001:db8::2
  inet6[18] = 0x0d, inet6[19] = 0xb8, inet6[31] = 2;
  inet6[32] = 0xC3, inet6[33] = 0x50;                   // 50000
  inet6[34] = 0x00, inet6[35] = 0x50;                   // 80
  const Bytes tlv = {0x04, 0x00, 0x03, 'a', 'b', 'c'};  // PP2_TYPE_NOOP
  return {
      {"v1 tcp4",
       B("PROXY TCP4 192.0.2.1 198.51.100.7 5000 443\r\n"),
       Version::V1,
       Command::Proxy,
       Family::Inet,
       "192.0.2.1:5000",
       "198.51.100.7:443",
       0,
       {}},
      {"v1 tcp6",
       B("PROXY TCP6 ::1 2001:db8::2 50000 80\r\n"),
       Version::V1,
       Command::Proxy,
       Family::Inet6,
       "[::1]:50000",
       "[2001:db8::2]:80",
       0,
       {}},
      {"v1 unknown with ignored rest", B("PROXY UNKNOWN ff 1 2 3\r\n"), Version::V1, Command::Proxy,
       Family::Unspec, "unknown", "unknown", 0, B("PROXY UNKNOWN\r\n")},
      {"v1 longest line",
       B("PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:"
         "ffff 65535 65535\r\n"),
       Version::V1,
       Command::Proxy,
       Family::Inet6,
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535",
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535",
       0,
       {}},
      {"v2 tcp4",
       V2(0x21, 0x11, inet),
       Version::V2,
       Command::Proxy,
       Family::Inet,
       "192.0.2.1:5000",
       "198.51.100.7:443",
       0,
       {}},
      {"v2 tcp4 with tlvs",
       V2(0x21, 0x11, Concat({inet, tlv})),
       Version::V2,
       Command::Proxy,
       Family::Inet,
       "192.0.2.1:5000",
       "198.51.100.7:443",
       tlv.size(),
       {}},
      {"v2 udp6",
       V2(0x21, 0x22, inet6),
       Version::V2,
       Command::Proxy,
       Family::Inet6,
       "[::1]:50000",
       "[2001:db8::2]:80",
       0,
       {}},
      {"v2 unix stream",
       V2(0x21, 0x31, UnixBlock("/run/a.sock", "/run/b.sock")),
       Version::V2,
       Command::Proxy,
       Family::Unix,
       "/run/a.sock",
       "/run/b.sock",
       0,
       {}},
      {"v2 local",
       V2(0x20, 0x00, {}),
       Version::V2,
       Command::Local,
       Family::Unspec,
       "unknown",
       "unknown",
       0,
       {}},
      {"v2 local with addresses",
       V2(0x20, 0x11, inet),
       Version::V2,
       Command::Local,
       Family::Inet,
       "unknown",
       "unknown",
       0,
       {}},
      {"v2 proxy unspec keeps its bytes",
       V2(0x21, 0x00, tlv),
       Version::V2,
       Command::Proxy,
       Family::Unspec,
       "unknown",
       "unknown",
       tlv.size(),
       {}},
  };
}

TEST(ProxyHeaderTest, ParsesAndWritesBackEveryValidForm) {
  for (const auto& c : ValidCases()) {
    SCOPED_TRACE(c.name);
    // With bytes of the next protocol behind the header, the reported length must stop at the
    // header's own end; a parser that counted the whole stream would fail the comparison with
    // `c.wire.size()`.
    const Bytes payload = B("GET / HTTP/1.1\r\n\r\n");
    Bytes stream = Concat({c.wire, payload});
    auto parsed = ParseHeader(stream);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    ASSERT_TRUE(parsed->has_value());
    const Header& h = (*parsed)->header;
    EXPECT_EQ((*parsed)->length, c.wire.size());
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.command, c.command);
    EXPECT_EQ(h.family, c.family);
    EXPECT_EQ(h.SourceText(), c.source);
    EXPECT_EQ(h.DestinationText(), c.destination);
    EXPECT_EQ(h.tlvs.size(), c.tlvBytes);
    EXPECT_EQ(h.Format(), c.formatted.empty() ? c.wire : c.formatted);

    // Every shorter beginning asks for more bytes instead of deciding wrongly.
    for (std::size_t n = 0; n < c.wire.size(); ++n) {
      // For "v2 tcp4" the header is 12 + 4 + 12 = 28 bytes, so the prefixes run from 0, an empty
      // view, to 27. None of them may be an error, since a reader on a socket can see any of them
      // first.
      auto partial = ParseHeader(ByteView(c.wire.data(), n));
      ASSERT_TRUE(partial.has_value()) << "prefix " << n << ": " << partial.error().Text();
      EXPECT_FALSE(partial->has_value()) << "prefix " << n;
    }
  }
}

// Each stream must give an error, not a request for more bytes, or a caller would go on waiting
// for a header that cannot come. That is why a lone "G" and an overlong line without an end are
// here. In "v2 short address block" the length field is consistent with the body, but 12 bytes
// cannot hold the 36 that IPv6 needs.
TEST(ProxyHeaderTest, RejectsStreamsThatDoNotBeginWithAValidHeader) {
  const Bytes inet = {192, 0, 2, 1, 198, 51, 100, 7, 0x13, 0x88, 0x01, 0xBB};
  struct Case {
    std::string name;
    Bytes wire;
  } cases[] = {
      {"plain http", B("GET / HTTP/1.1\r\n")},
      {"first byte decides", B("G")},
      {"near miss of v1 prefix", B("PROXZ")},
      {"v1 without CR", B("PROXY TCP4 192.0.2.1 198.51.100.7 5000 443\n")},
      {"v1 line over 107 bytes", B("PROXY TCP4 " + std::string(120, '1'))},
      {"v1 unknown protocol", B("PROXY UDP4 192.0.2.1 198.51.100.7 5000 443\r\n")},
      {"v1 missing port", B("PROXY TCP4 192.0.2.1 198.51.100.7 5000\r\n")},
      {"v1 double space", B("PROXY TCP4  192.0.2.1 198.51.100.7 5000 443\r\n")},
      {"v1 v6 address in tcp4", B("PROXY TCP4 ::1 ::1 5000 443\r\n")},
      {"v1 port above 65535", B("PROXY TCP4 192.0.2.1 198.51.100.7 65536 443\r\n")},
      {"v1 signed port", B("PROXY TCP4 192.0.2.1 198.51.100.7 +80 443\r\n")},
      {"v2 broken signature",
       Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0B}},
      {"v2 version 1 nibble", V2(0x11, 0x11, inet)},
      {"v2 unknown command", V2(0x22, 0x11, inet)},
      {"v2 unknown family", V2(0x21, 0x41, inet)},
      {"v2 unknown transport", V2(0x21, 0x13, inet)},
      {"v2 short address block", V2(0x21, 0x21, inet)},
  };
  for (const auto& c : cases) {
    auto parsed = ParseHeader(c.wire);
    EXPECT_FALSE(parsed.has_value()) << c.name;
    if (!parsed) {
      EXPECT_NE(parsed.error().Text().find("invalid PROXY protocol header"), std::string::npos);
    }
  }
}

// The text form names only TCP4 and TCP6 addresses. A Unix source must therefore still give a
// well-formed line, with the path left out.
TEST(ProxyHeaderTest, VersionOneWritesUnknownForAddressesItCannotCarry) {
  Header h;
  h.version = Version::V1;
  h.command = Command::Proxy;
  h.family = Family::Unix;
  h.transport = Transport::Stream;
  h.source.path = "/a";
  EXPECT_EQ(h.Format(), B("PROXY UNKNOWN\r\n"));
}

}  // namespace
}  // namespace vorn::proxyproto
