/*
 * Feeds the PROXY protocol header reader from an in-memory stream that breaks its bytes at chosen
 * places, and checks the parsed header, the payload read past it and the error texts. Each test
 * fills a PiecewiseStream and hands it to Read, which runs the coroutine to its end on an event
 * loop of its own. No sockets or threads take part, so the test alone decides which bytes arrive
 * together.
 */
#include "client/proxy_reader.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <deque>

namespace vorn::client {
namespace {

// A stream that hands out its bytes in the given pieces, then ends.
struct PiecewiseStream {
  std::deque<std::string> pieces;
  int reads = 0;

  // One call never joins two pieces, so a piece boundary is also a read boundary; a piece larger
  // than `out` is spread over several calls. Zero bytes mean the end of the stream.
  asio::awaitable<util::Result<std::size_t>> ReadSome(std::span<std::uint8_t> out) {
    ++reads;
    if (pieces.empty()) co_return std::size_t{0};
    std::string& front = pieces.front();
    std::size_t n = std::min(out.size(), front.size());
    std::memcpy(out.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) pieces.pop_front();
    co_return n;
  }
};

// The stream waits for nothing outside, so `run` returns with the coroutine finished and `result`
// filled. Taking the stream by reference lets a test look at `reads` afterwards.
util::Result<ProxyRead> Read(PiecewiseStream& stream) {
  asio::io_context io;
  std::optional<util::Result<ProxyRead>> result;
  asio::co_spawn(
      io, ReadProxyHeader([&stream](std::span<std::uint8_t> out) { return stream.ReadSome(out); }),
      [&](std::exception_ptr, util::Result<ProxyRead> r) { result = std::move(r); });
  io.run();
  return std::move(*result);
}

std::string Text(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

const std::string kV1 = "PROXY TCP4 192.0.2.1 198.51.100.7 5000 443\r\n";

TEST(ProxyReaderTest, KeepsPayloadThatArrivedWithTheHeader) {
  struct Case {
    std::string name;
    std::deque<std::string> pieces;
    std::string readAhead;
  } cases[] = {
      {"header and payload in one read", {kV1 + "GET / HTTP/1.1\r\n"}, "GET / HTTP/1.1\r\n"},
      {"header alone", {kV1, "later"}, ""},
      {"header split over reads",
       {"PRO", "XY TCP4 192.0.2.1 198.51.", "100.7 5000 443\r", "\nab"},
       "ab"},
  };
  for (const auto& c : cases) {
    PiecewiseStream s{c.pieces};
    auto got = Read(s);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->header.SourceText(), "192.0.2.1:5000") << c.name;
    EXPECT_EQ(Text(got->readAhead), c.readAhead) << c.name;
  }
}

TEST(ProxyReaderTest, ReadsAVersionTwoHeaderLongerThanItsBuffer) {
  std::string header = {'\x0D', '\x0A', '\x0D', '\x0A', '\x00', '\x0D',
                        '\x0A', '\x51', '\x55', '\x49', '\x54', '\x0A'};
  // 6000 record bytes and 12 address bytes make 6012, or 0x177C, so the length field below is 0x17
  // 0x7C.
  const std::size_t tlvBytes = 6000;
  const std::size_t length = 12 + tlvBytes;
  header += '\x21';
  header += '\x11';
  header += static_cast<char>(length >> 8);
  header += static_cast<char>(length & 0xFF);
  // The explicit 12 keeps the zero bytes, at which a plain C string would end.
  header += std::string("\xC0\x00\x02\x01\xC0\x00\x02\x02\x13\x88\x01\xBB", 12);
  header += '\x04';  // one NOOP record filling the rest
  // The record's type and length take 3 bytes, which leaves 5997 for its value.
  header += static_cast<char>((tlvBytes - 3) >> 8);
  header += static_cast<char>((tlvBytes - 3) & 0xFF);
  header += std::string(tlvBytes - 3, 'x');
  PiecewiseStream s{{header + "payload"}};
  auto got = Read(s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->header.tlvs.size(), tlvBytes);
  EXPECT_EQ(got->header.DestinationText(), "192.0.2.2:443");
  EXPECT_EQ(Text(got->readAhead), "payload");
  EXPECT_EQ(Text(got->header.Format()), header);
}

TEST(ProxyReaderTest, FailsOnStreamsWithoutAHeader) {
  struct Case {
    std::string name;
    std::deque<std::string> pieces;
    std::string error;
  } cases[] = {
      {"plain request", {"GET / HTTP/1.1\r\n"}, "invalid PROXY protocol header: missing signature"},
      {"ends inside the header",
       {"PROXY TCP4 1.2"},
       "unexpected end of stream before the PROXY protocol header ended"},
      {"empty stream", {}, "unexpected end of stream before the PROXY protocol header ended"},
  };
  for (const auto& c : cases) {
    PiecewiseStream s{c.pieces};
    auto got = Read(s);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
  // The decision comes from the first byte: nothing more is read.
  PiecewiseStream s{{"G", "ET / HTTP/1.1\r\n"}};
  EXPECT_FALSE(Read(s));
  EXPECT_EQ(s.reads, 1);
}

}  // namespace
}  // namespace vorn::client
