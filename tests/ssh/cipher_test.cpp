#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "ssh/packet_cipher.h"

namespace vorn::ssh {
namespace {

struct Suite {
  const char* cipher;
  const char* mac;
};

const Suite kSuites[] = {
    {"aes128-gcm@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},
    {"chacha20-poly1305@openssh.com", ""},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
};

DirectionKeys RandomKeys(const Suite& s) {
  const CipherInfo* c = FindCipher(s.cipher);
  DirectionKeys k;
  k.key.resize(c->keySize);
  k.iv.resize(c->ivSize);
  RAND_bytes(k.key.data(), static_cast<int>(k.key.size()));
  RAND_bytes(k.iv.data(), static_cast<int>(k.iv.size()));
  if (!c->aead) {
    k.macKey.resize(FindMac(s.mac)->keySize);
    RAND_bytes(k.macKey.data(), static_cast<int>(k.macKey.size()));
  }
  return k;
}

// Opens one sealed packet the way the transport does; returns the payload.
util::Result<Bytes> OpenPacket(PacketCipher& c, std::uint32_t seq, Bytes packet) {
  auto len = c.DecryptLength(seq, packet.data());
  if (!len) return util::Fail(len.error());
  if (packet.size() != 4 + *len + c.MacBytes()) return util::Fail("size mismatch");
  if (auto st = c.Open(seq, packet.data(), *len); !st) return util::Fail(st.error());
  std::uint8_t pad = packet[4];
  return Bytes(packet.begin() + 5, packet.begin() + 4 + *len - pad);
}

TEST(PacketCipherTest, SealedPacketsOpenInSequenceWithAlignedPadding) {
  for (const auto& s : kSuites) {
    SCOPED_TRACE(s.cipher);
    DirectionKeys keys = RandomKeys(s);
    auto sealer = NewPacketCipher(s.cipher, s.mac, keys, true);
    auto opener = NewPacketCipher(s.cipher, s.mac, keys, false);
    ASSERT_TRUE(sealer && opener);
    // Parts are encrypted from where they lie, one after the other: their sizes cross
    // block boundaries at every offset, and some are as large as channel data.
    for (std::uint32_t seq = 0; seq < 40; ++seq) {
      Bytes header(seq % 11, 0x5e);
      Bytes payload(seq % 8 == 7 ? 32768 : seq * 37 % 300 + 1, static_cast<std::uint8_t>(seq));
      Bytes extra(seq % 5, 0xee);
      ByteView parts[3] = {header, payload, extra};
      ByteBuffer out;
      (*sealer)->Seal(seq, parts, out);
      Bytes packet(out.Data(), out.Data() + out.Size());
      auto opened = OpenPacket(**opener, seq, packet);
      ASSERT_TRUE(opened) << opened.error().Text();
      Bytes expect = header;
      expect.insert(expect.end(), payload.begin(), payload.end());
      expect.insert(expect.end(), extra.begin(), extra.end());
      EXPECT_EQ(*opened, expect);
    }
  }
}

TEST(PacketCipherTest, TamperedPacketsFailAuthentication) {
  for (const auto& s : kSuites) {
    SCOPED_TRACE(s.cipher);
    DirectionKeys keys = RandomKeys(s);
    Bytes payload(100, 0x42);
    ByteView parts[1] = {payload};
    auto sealer = NewPacketCipher(s.cipher, s.mac, keys, true);
    ByteBuffer out;
    (*sealer)->Seal(0, parts, out);
    const Bytes good(out.Data(), out.Data() + out.Size());
    // Flip one bit in the payload area or in the tag.
    for (std::size_t offset : {std::size_t{20}, good.size() - 1}) {
      auto opener = NewPacketCipher(s.cipher, s.mac, keys, false);
      Bytes bad = good;
      bad[offset] ^= 0x01;
      EXPECT_FALSE(OpenPacket(**opener, 0, bad)) << "bit flipped at " << offset;
    }
    // A replayed packet: the next sequence number (or nonce) no longer matches.
    auto opener = NewPacketCipher(s.cipher, s.mac, keys, false);
    EXPECT_TRUE(OpenPacket(**opener, 0, good));
    EXPECT_FALSE(OpenPacket(**opener, 1, good));
  }
}

TEST(PacketCipherTest, PaddingIsAtLeastFourAndFillsBlocks) {
  for (std::size_t n = 0; n < 64; ++n) {
    for (std::size_t block : {8u, 16u}) {
      for (bool covered : {true, false}) {
        std::uint8_t pad = PaddingFor(n, block, covered);
        EXPECT_GE(pad, 4);
        EXPECT_EQ(((covered ? 4 : 0) + 1 + n + pad) % block, 0u);
      }
    }
  }
}

// Keys are renewed after 2^(L/4) blocks of an L-bit block cipher, and every GiB for
// ChaCha20-Poly1305, whatever the key size.
TEST(PacketCipherTest, EachCipherHasTheRekeyLimitThatSuitsIt) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  const struct {
    const char* cipher;
    std::uint64_t limit;
  } cases[] = {
      {"aes128-gcm@openssh.com", 64 * kGiB},
      {"aes256-gcm@openssh.com", 64 * kGiB},
      {"aes128-ctr", 64 * kGiB},
      {"aes256-ctr", 64 * kGiB},
      {"chacha20-poly1305@openssh.com", 1 * kGiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    const CipherInfo* info = FindCipher(c.cipher);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->rekeyBytes, c.limit);
  }
}

}  // namespace
}  // namespace vorn::ssh
