/*
 * Seals and opens SSH packets with AES in counter mode plus an HMAC-SHA2-256 tag. The factory keys
 * both OpenSSL contexts once, and the cipher object then runs one keystream on across packets.
 * Order therefore matters: each incoming packet goes through DecryptLength and then Open, once and
 * in arrival order, or later packets decrypt to garbage. The etm_ flag decides whether the length
 * field is encrypted and whether the tag covers ciphertext or plaintext.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "ssh/cipher_impl.h"
#include "ssh/errors.h"

namespace vorn::ssh {

namespace {

constexpr std::size_t kAesBlock = 16;
constexpr std::size_t kSha256Size = 32;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Fetched on first use and kept for the life of the process, so later ciphers skip the provider
// lookup.
EVP_MAC* Hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// AES-CTR with HMAC-SHA2-256, either MAC-over-plaintext (RFC 4253) or the
// encrypt-then-MAC variant where the length stays in clear and the MAC covers the
// ciphertext.
class AesCtrHmacCipher final : public PacketCipher {
 public:
  AesCtrHmacCipher(std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx,
                   std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> mac, bool etm)
      : ctx_(std::move(ctx)), mac_(std::move(mac)), etm_(etm) {}

  std::size_t LengthBytes() const override { return etm_ ? 4 : kAesBlock; }
  std::size_t MacBytes() const override { return kSha256Size; }

  util::Result<std::uint32_t> DecryptLength(std::uint32_t, std::uint8_t* head) override {
    if (!etm_) Crypt(head, kAesBlock);
    std::uint32_t n = GetU32(head);
    // The bytes that must fill whole AES blocks; the length field counts only when it is encrypted
    // too. A length of 28 passes without etm_ (28 + 4 = 32) but fails with it, where 32 would
    // pass. A huge length that wraps n + 4 to a value below 16 fails the minimum.
    const std::uint32_t covered = etm_ ? n : n + 4;
    if (covered < kAesBlock || covered % kAesBlock != 0 || n > kMaxPacketLength) {
      return util::Fail(ProtocolError("ssh: bad packet length " + std::to_string(n)));
    }
    return n;
  }

  util::Status Open(std::uint32_t seq, std::uint8_t* packet, std::uint32_t packetLength) override {
    std::uint8_t tag[kSha256Size];
    if (etm_) {
      // Checked before decrypting, so a packet with a wrong tag stays as it came and does not move
      // the keystream. CRYPTO_memcmp takes the same time wherever the tags differ.
      if (!Mac(seq, packet, 4 + packetLength, tag) ||
          CRYPTO_memcmp(tag, packet + 4 + packetLength, kSha256Size) != 0) {
        return util::Fail(MacFailure());
      }
      Crypt(packet + 4, packetLength);
      return util::Ok();
    }
    // The first block was decrypted when the length was read.
    Crypt(packet + kAesBlock, 4 + packetLength - kAesBlock);
    // This tag covers plaintext, so it can be checked only once the whole packet is decrypted.
    if (!Mac(seq, packet, 4 + packetLength, tag) ||
        CRYPTO_memcmp(tag, packet + 4 + packetLength, kSha256Size) != 0) {
      return util::Fail(MacFailure());
    }
    return util::Ok();
  }

  void Seal(std::uint32_t seq, std::span<const ByteView> payload, ByteBuffer& out) override {
    const PacketFrame frame = FramePacket(payload, kAesBlock, !etm_, out, kSha256Size);
    std::uint8_t* p = frame.start;
    std::uint8_t* tag = p + 4 + frame.packetLength;
    auto encrypt = [&](std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
      int outl = 0;
      EVP_CipherUpdate(ctx_.get(), to, &outl, from, static_cast<int>(n));
    };
    if (etm_) {
      ForEachBodyPiece(frame, payload, encrypt);
      Mac(seq, p, 4 + frame.packetLength, tag);
      return;
    }
    // The MAC covers the plaintext, taken from where the payload lies.
    StartMac(seq);
    EVP_MAC_update(mac_.get(), p, 4);
    ForEachBodyPiece(frame, payload, [&](std::uint8_t*, const std::uint8_t* from, std::size_t n) {
      EVP_MAC_update(mac_.get(), from, n);
    });
    std::size_t outl = 0;
    EVP_MAC_final(mac_.get(), tag, &outl, kSha256Size);
    // Encryption waits until the MAC is done because it overwrites the length, padding length and
    // padding in place. The length goes first, since the receiver's keystream starts there.
    encrypt(p, p, 4);
    ForEachBodyPiece(frame, payload, encrypt);
  }

 private:
  void Crypt(std::uint8_t* data, std::size_t n) {
    int outl = 0;
    EVP_CipherUpdate(ctx_.get(), data, &outl, data, static_cast<int>(n));
  }

  // A null key restarts HMAC with the key given at construction.
  bool StartMac(std::uint32_t seq) {
    std::uint8_t seqBytes[4];
    PutU32(seqBytes, seq);
    return EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(mac_.get(), seqBytes, 4) == 1;
  }

  bool Mac(std::uint32_t seq, const std::uint8_t* data, std::size_t n, std::uint8_t* tag) {
    std::size_t outl = 0;
    return StartMac(seq) && EVP_MAC_update(mac_.get(), data, n) == 1 &&
           EVP_MAC_final(mac_.get(), tag, &outl, kSha256Size) == 1;
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx_;
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> mac_;
  bool etm_;
};

}  // namespace

util::Result<std::unique_ptr<PacketCipher>> NewAesCtrHmacCipher(const Bytes& key, const Bytes& iv,
                                                                const Bytes& macKey,
                                                                bool encryptThenMac, bool sealing) {
  // Any key that is not 16 bytes long selects AES-256, which reads 32 bytes, so callers must pass
  // one of these two sizes, with a 16-byte iv.
  const EVP_CIPHER* kind = key.size() == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), kind, nullptr, key.data(), iv.data(), sealing ? 1 : 0) != 1) {
    return util::Fail("ssh: cannot set up AES-CTR");
  }
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> mac(EVP_MAC_CTX_new(Hmac()));
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the string itself. The parameter only points at digest, so the
  // array must outlive the EVP_MAC_init call.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!mac || EVP_MAC_init(mac.get(), macKey.data(), macKey.size(), params) != 1) {
    return util::Fail("ssh: cannot set up HMAC-SHA2-256");
  }
  return std::make_unique<AesCtrHmacCipher>(std::move(ctx), std::move(mac), encryptThenMac);
}

}  // namespace vorn::ssh
