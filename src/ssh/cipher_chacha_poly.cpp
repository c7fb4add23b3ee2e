#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "ssh/cipher_impl.h"
#include "ssh/errors.h"

namespace vorn::ssh {

namespace {

constexpr std::size_t kChachaBlock = 8;
constexpr std::size_t kPolyTag = 16;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

EVP_MAC* Poly1305() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

// The OpenSSH construction: ChaCha20 with a 64-bit counter and the sequence number as
// 64-bit nonce. One key encrypts the length field, the other the packet, and the
// Poly1305 key is the first keystream block of the packet key. As with every
// AEAD mode, padding aligns the packet without its length field.
class ChachaPolyCipher final : public PacketCipher {
 public:
  explicit ChachaPolyCipher(const Bytes& key)
      : mainCtx_(EVP_CIPHER_CTX_new()),
        headerCtx_(EVP_CIPHER_CTX_new()),
        mac_(EVP_MAC_CTX_new(Poly1305())) {
    // The keys are set once; each packet changes only the counter and nonce.
    ready_ =
        mainCtx_ && headerCtx_ && mac_ &&
        EVP_CipherInit_ex(mainCtx_.get(), EVP_chacha20(), nullptr, key.data(), nullptr, 1) == 1 &&
        EVP_CipherInit_ex(headerCtx_.get(), EVP_chacha20(), nullptr, key.data() + 32, nullptr, 1) ==
            1;
  }

  bool Ready() const { return ready_; }

  std::size_t LengthBytes() const override { return 4; }
  std::size_t MacBytes() const override { return kPolyTag; }

  util::Result<std::uint32_t> DecryptLength(std::uint32_t seq, std::uint8_t* head) override {
    std::uint8_t plain[4];
    Crypt(headerCtx_.get(), seq, 0, head, plain, 4);
    std::uint32_t n = GetU32(plain);
    if (n < kChachaBlock || n % kChachaBlock != 0 || n > kMaxPacketLength) {
      return util::Fail(ProtocolError("ssh: bad packet length " + std::to_string(n)));
    }
    return n;
  }

  util::Status Open(std::uint32_t seq, std::uint8_t* packet, std::uint32_t packetLength) override {
    std::uint8_t tag[kPolyTag];
    if (!Tag(seq, packet, 4 + packetLength, tag) ||
        CRYPTO_memcmp(tag, packet + 4 + packetLength, kPolyTag) != 0) {
      return util::Fail(MacFailure());
    }
    std::uint8_t plain[4];
    Crypt(headerCtx_.get(), seq, 0, packet, plain, 4);
    std::memcpy(packet, plain, 4);
    Crypt(mainCtx_.get(), seq, 1, packet + 4, packet + 4, packetLength);
    return util::Ok();
  }

  void Seal(std::uint32_t seq, std::span<const ByteView> payload, ByteBuffer& out) override {
    const PacketFrame frame = FramePacket(payload, kChachaBlock, false, out, kPolyTag);
    Crypt(headerCtx_.get(), seq, 0, frame.start, frame.start, 4);
    Start(mainCtx_.get(), seq, 1);
    ForEachBodyPiece(frame, payload,
                     [&](std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
                       Update(mainCtx_.get(), from, to, n);
                     });
    Tag(seq, frame.start, 4 + frame.packetLength, frame.start + 4 + frame.packetLength);
  }

 private:
  // OpenSSL's ChaCha20 IV is a 32-bit little-endian counter and a 96-bit nonce; the
  // 64-bit counter and 64-bit big-endian sequence number of the SSH variant map onto
  // it as counter || 0 || seq.
  static void Start(EVP_CIPHER_CTX* ctx, std::uint32_t seq, std::uint8_t counter) {
    std::uint8_t iv[16] = {};
    iv[0] = counter;
    PutU32(iv + 12, seq);
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
  }

  // Continues the keystream where the last call left it, also mid-block.
  static void Update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out,
                     std::size_t n) {
    int outl = 0;
    EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(n));
  }

  static void Crypt(EVP_CIPHER_CTX* ctx, std::uint32_t seq, std::uint8_t counter,
                    const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    Start(ctx, seq, counter);
    Update(ctx, in, out, n);
  }

  bool Tag(std::uint32_t seq, const std::uint8_t* data, std::size_t n, std::uint8_t* tag) {
    std::uint8_t polyKey[32] = {};
    Crypt(mainCtx_.get(), seq, 0, polyKey, polyKey, sizeof polyKey);
    std::size_t outl = 0;
    bool ok = EVP_MAC_init(mac_.get(), polyKey, sizeof polyKey, nullptr) == 1 &&
              EVP_MAC_update(mac_.get(), data, n) == 1 &&
              EVP_MAC_final(mac_.get(), tag, &outl, kPolyTag) == 1;
    OPENSSL_cleanse(polyKey, sizeof polyKey);
    return ok;
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> mainCtx_;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> headerCtx_;
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> mac_;
  bool ready_ = false;
};

}  // namespace

util::Result<std::unique_ptr<PacketCipher>> NewChachaPolyCipher(const Bytes& key) {
  auto cipher = std::make_unique<ChachaPolyCipher>(key);
  if (!cipher->Ready()) return util::Fail("ssh: cannot set up ChaCha20-Poly1305");
  return cipher;
}

}  // namespace vorn::ssh
