/*
 * Checks the SSH wire format from both sides, along with base64 decoding and the two byte
 * containers. The writer's output is compared byte for byte or fed back to a reader, whose failure
 * flag is looked at after a run of reads. The container tests append and consume in turns and
 * compare the result with a total or a plain vector kept alongside.
 */
#include "ssh/wire.h"

#include <gtest/gtest.h>

#include "ssh/byte_buffer.h"
#include "ssh/chunk_queue.h"

namespace vorn::ssh {
namespace {

// An mpint is signed, so a magnitude whose top bit is set needs one zero byte in front: 0x80 goes
// out as length 2, 00 80. Zeros without that purpose are dropped, which turns 00 00 into length 0.
TEST(WireTest, MpintEncodingFollowsRfc4251Examples) {
  struct Case {
    Bytes magnitude;
    Bytes wire;
  } cases[] = {
      {{}, {0, 0, 0, 0}},
      {{0x00, 0x00}, {0, 0, 0, 0}},
      {{0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7},
       {0, 0, 0, 8, 0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7}},
      {{0x80}, {0, 0, 0, 2, 0x00, 0x80}},
      {{0x00, 0xff, 0x01}, {0, 0, 0, 3, 0x00, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Mpint(c.magnitude);
    EXPECT_EQ(w.Data(), c.wire);
  }
}

TEST(WireTest, ReaderRejectsEveryTruncationAndLatches) {
  Writer w;
  w.U8(7).U32(42).String(std::string_view("hello")).NameList({"a", "bc"}).Bool(true);
  const Bytes full = w.Take();
  // The message is 1 + 4 + 9 + 8 + 1 = 23 bytes, so cuts run from 0 to 22, the last losing just
  // the Bool. Ok is asked once, after all five reads, so an early failure has to stick.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    Reader r(ByteView(full.data(), cut));
    r.U8();
    r.U32();
    r.String();
    r.NameList();
    r.Bool();
    EXPECT_FALSE(r.Ok()) << "cut at " << cut;
  }
  Reader r(full);
  EXPECT_EQ(r.U8(), 7);
  EXPECT_EQ(r.U32(), 42u);
  EXPECT_EQ(r.Text(), "hello");
  EXPECT_EQ(r.NameList(), (std::vector<std::string>{"a", "bc"}));
  EXPECT_TRUE(r.Bool());
  EXPECT_TRUE(r.Ok() && r.Empty());
}

TEST(WireTest, StringLengthBeyondTheDataFails) {
  // The length prefix claims 0xfffffff0 bytes while two remain. After that failure U8 gives 0, not
  // a byte of the data.
  const Bytes data = {0xff, 0xff, 0xff, 0xf0, 'a', 'b'};
  Reader r(data);
  EXPECT_TRUE(r.String().empty());
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.U8(), 0);
}

TEST(WireTest, Base64DecodesPaddedTextAndRejectsGarbage) {
  EXPECT_EQ(*DecodeBase64("aGk="), (Bytes{'h', 'i'}));
  EXPECT_EQ(*DecodeBase64("aGVsbG8h"), (Bytes{'h', 'e', 'l', 'l', 'o', '!'}));
  // Missing padding is an error, and so is empty text, which does not decode to zero bytes.
  EXPECT_FALSE(DecodeBase64("aGk"));
  EXPECT_FALSE(DecodeBase64("a*k="));
  EXPECT_FALSE(DecodeBase64(""));
}

TEST(ChunkQueueTest, ViewsStayValidWhileDataArrives) {
  ChunkQueue q;
  Bytes first(20000, 1);
  q.Append(first);
  auto view = q.Front();
  const std::uint8_t* before = view.data();
  // Adds 3,000,000 bytes while the view is held; storage that moved on growth would change the
  // front pointer.
  for (int i = 0; i < 100; ++i) q.Append(Bytes(30000, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(q.Front().data(), before);
  EXPECT_EQ(view[0], 1);
  std::size_t total = 0;
  while (!q.Empty()) {
    auto f = q.Front();
    total += f.size();
    q.Consume(f.size());
  }
  EXPECT_EQ(total, 20000u + 100u * 30000u);
}

TEST(ByteBufferTest, ConsumeAndGrowKeepContentInOrder) {
  ByteBuffer b;
  Bytes expect;
  for (int i = 0; i < 1000; ++i) {
    // Chunks are 1 to 97 bytes long and every third round removes at most 50, so the buffer grows
    // overall while its front keeps moving. Round 0 appends one byte and consumes it, which covers
    // emptying the buffer.
    Bytes chunk(static_cast<std::size_t>(i % 97 + 1), static_cast<std::uint8_t>(i));
    b.Append(chunk);
    expect.insert(expect.end(), chunk.begin(), chunk.end());
    if (i % 3 == 0) {
      std::size_t n = std::min<std::size_t>(b.Size(), 50);
      EXPECT_TRUE(std::equal(b.Data(), b.Data() + n, expect.begin()));
      b.Consume(n);
      expect.erase(expect.begin(), expect.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  ASSERT_EQ(b.Size(), expect.size());
  EXPECT_TRUE(std::equal(b.Data(), b.Data() + b.Size(), expect.begin()));
}

}  // namespace
}  // namespace vorn::ssh
