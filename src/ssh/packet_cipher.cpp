/*
 * Frames outgoing packets and builds the cipher for one direction from its negotiated names.
 * FramePacket writes the length, the padding length and the padding but leaves a gap for the
 * payload, which the calling cipher fills, as PlainCipher does in Seal. NewPacketCipher checks key
 * sizes against the FindCipher and FindMac tables before it hands the keys to a cipher. The random
 * pool is per thread, so sealing needs no lock for it.
 */
#include "ssh/packet_cipher.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "ssh/cipher_impl.h"
#include "ssh/errors.h"

namespace vorn::ssh {

namespace {

// Without a cipher the protocol still aligns packets to 8 bytes.
constexpr std::size_t kPlainBlock = 8;

class PlainCipher final : public PacketCipher {
 public:
  std::size_t LengthBytes() const override { return 4; }
  std::size_t MacBytes() const override { return 0; }
  util::Result<std::uint32_t> DecryptLength(std::uint32_t, std::uint8_t* head) override {
    std::uint32_t n = GetU32(head);
    // The least content is one padding length byte and 4 bytes of padding, hence 5. The length
    // field counts towards alignment, so 12 is the smallest value accepted (12 + 4 = 16). Near
    // 2^32 the sum n + 4 wraps, and the upper bound still rejects such a length.
    if (n < 5 || (n + 4) % kPlainBlock != 0 || n > kMaxPacketLength) {
      return util::Fail(ProtocolError("ssh: bad packet length " + std::to_string(n)));
    }
    return n;
  }
  util::Status Open(std::uint32_t, std::uint8_t*, std::uint32_t) override { return util::Ok(); }
  void Seal(std::uint32_t, std::span<const ByteView> payload, ByteBuffer& out) override {
    const PacketFrame frame = FramePacket(payload, kPlainBlock, true, out);
    ForEachBodyPiece(frame, payload, [](std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
      // A piece may already lie at its destination, and memcpy must not be given overlapping
      // ranges.
      if (to != from) std::memcpy(to, from, n);
    });
  }
};

}  // namespace

std::uint8_t PaddingFor(std::size_t payloadLength, std::size_t blockSize, bool lengthCovered) {
  std::size_t covered = (lengthCovered ? 4 : 0) + 1 + payloadLength;
  // Ranges from 1 to blockSize, so aligned input gets a whole block, not zero. For a 10-byte
  // payload with 8-byte blocks and the length covered, covered is 15 and pad is 1; that is below
  // 4, so it becomes 9, and 15 + 9 fills three blocks.
  std::size_t pad = blockSize - covered % blockSize;
  if (pad < 4) pad += blockSize;
  return static_cast<std::uint8_t>(pad);
}

void FillRandomPadding(std::uint8_t* out, std::size_t n) {
  // One RAND_bytes call per 4 KiB instead of one per packet.
  thread_local std::array<std::uint8_t, 4096> pool;
  // Starts at the end, which marks the pool as empty, so the first call on each thread fills it.
  thread_local std::size_t used = pool.size();
  // A remainder too short for n is dropped, not split across a refill. n must not exceed the pool
  // size; FramePacket passes at most 255.
  if (used + n > pool.size()) {
    RAND_bytes(pool.data(), static_cast<int>(pool.size()));
    used = 0;
  }
  std::memcpy(out, pool.data() + used, n);
  used += n;
}

PacketFrame FramePacket(std::span<const ByteView> payload, std::size_t blockSize,
                        bool lengthCovered, ByteBuffer& out, std::size_t tagBytes) {
  std::size_t payloadLength = 0;
  for (auto part : payload) payloadLength += part.size();
  const std::uint8_t pad = PaddingFor(payloadLength, blockSize, lengthCovered);
  // Leaves out the length field itself and the tag, which is why the Append below adds 4 and
  // tagBytes.
  const std::size_t packetLength = 1 + payloadLength + pad;
  std::uint8_t* p = out.Append(4 + packetLength + tagBytes);
  PutU32(p, static_cast<std::uint32_t>(packetLength));
  p[4] = pad;
  FillRandomPadding(p + 5 + payloadLength, pad);
  return {p, static_cast<std::uint32_t>(packetLength), pad};
}

const CipherInfo* FindCipher(std::string_view name) {
  // A block cipher of L bits keeps its keys for 2^(L/4) blocks (RFC 4344 section 3.2):
  // 2^32 blocks of 16 bytes for AES. ChaCha20-Poly1305 has no such bound of its own;
  // its keys are renewed every GiB, as other clients and servers do.
  constexpr std::uint64_t kAesLimit = (std::uint64_t{1} << 32) * 16;
  constexpr std::uint64_t kChachaLimit = std::uint64_t{1} << 30;
  // Static entries, so the pointers returned stay valid for the life of the program and callers
  // never free them.
  static const CipherInfo kAes128Gcm{16, 12, true, kAesLimit};
  static const CipherInfo kAes256Gcm{32, 12, true, kAesLimit};
  static const CipherInfo kChacha{64, 0, true, kChachaLimit};
  static const CipherInfo kAes128Ctr{16, 16, false, kAesLimit};
  static const CipherInfo kAes256Ctr{32, 16, false, kAesLimit};
  if (name == "aes128-gcm@openssh.com") return &kAes128Gcm;
  if (name == "aes256-gcm@openssh.com") return &kAes256Gcm;
  if (name == "chacha20-poly1305@openssh.com") return &kChacha;
  if (name == "aes128-ctr") return &kAes128Ctr;
  if (name == "aes256-ctr") return &kAes256Ctr;
  return nullptr;
}

const MacInfo* FindMac(std::string_view name) {
  static const MacInfo kHmac{32, false};
  static const MacInfo kHmacEtm{32, true};
  if (name == "hmac-sha2-256") return &kHmac;
  if (name == "hmac-sha2-256-etm@openssh.com") return &kHmacEtm;
  return nullptr;
}

std::unique_ptr<PacketCipher> NewPlainCipher() {
  return std::make_unique<PlainCipher>();
}

util::Result<std::unique_ptr<PacketCipher>> NewPacketCipher(std::string_view cipherName,
                                                            std::string_view macName,
                                                            const DirectionKeys& keys,
                                                            bool sealing) {
  const CipherInfo* info = FindCipher(cipherName);
  if (info == nullptr) return util::Fail("ssh: unsupported cipher " + std::string(cipherName));
  // The key must match exactly, but the IV may be longer than the cipher needs. ChaCha20-Poly1305
  // has an ivSize of 0, so an empty IV passes.
  if (keys.key.size() != info->keySize || keys.iv.size() < info->ivSize) {
    return util::Fail("ssh: wrong key size for " + std::string(cipherName));
  }
  // Tested ahead of the aead flag, which this cipher also sets; otherwise it would be built as
  // AES-GCM. Both AEAD paths return before macName is looked at.
  if (cipherName == "chacha20-poly1305@openssh.com") return NewChachaPolyCipher(keys.key);
  if (info->aead) return NewAesGcmCipher(keys.key, keys.iv, sealing);
  const MacInfo* mac = FindMac(macName);
  if (mac == nullptr) return util::Fail("ssh: unsupported MAC " + std::string(macName));
  if (keys.macKey.size() != mac->keySize) return util::Fail("ssh: wrong MAC key size");
  return NewAesCtrHmacCipher(keys.key, keys.iv, keys.macKey, mac->encryptThenMac, sealing);
}

}  // namespace vorn::ssh
