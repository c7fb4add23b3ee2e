/*
 * Seals and opens SSH packets with AES-GCM, which encrypts the body and authenticates it together
 * with the clear length field. The factory sets the key once; each packet then restarts the
 * context with the current nonce and bumps it afterwards. Sequence numbers are ignored, so both
 * ends stay in step only if every packet is processed once and in order. Open and Seal share that
 * nonce, so an object serves one direction. MacFailure is the error the other ciphers return too.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "ssh/cipher_impl.h"
#include "ssh/errors.h"

namespace vorn::ssh {

util::Error MacFailure() {
  return ProtocolError("ssh: message authentication failed");
}

namespace {

constexpr std::size_t kGcmBlock = 16;
constexpr std::size_t kGcmTag = 16;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-GCM as RFC 5647 and OpenSSH use it: the length field is additional data,
// the nonce is a 4-byte fixed part and a 64-bit counter bumped per packet.
class AesGcmCipher final : public PacketCipher {
 public:
  AesGcmCipher(std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx, const Bytes& iv)
      : ctx_(std::move(ctx)) {
    // Reads 12 bytes whatever the size of iv, so the caller must supply at least that many.
    std::memcpy(iv_.data(), iv.data(), iv_.size());
  }

  std::size_t LengthBytes() const override { return 4; }
  std::size_t MacBytes() const override { return kGcmTag; }

  util::Result<std::uint32_t> DecryptLength(std::uint32_t, std::uint8_t* head) override {
    std::uint32_t n = GetU32(head);
    if (n < kGcmBlock || n % kGcmBlock != 0 || n > kMaxPacketLength) {
      return util::Fail(ProtocolError("ssh: bad packet length " + std::to_string(n)));
    }
    return n;
  }

  util::Status Open(std::uint32_t, std::uint8_t* packet, std::uint32_t packetLength) override {
    int outl = 0;
    // Passing only the iv keeps the key already set. The null output marks the 4 length bytes as
    // additional data, and the expected tag must be set before the final call, which verifies it.
    bool ok = EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_.data()) == 1 &&
              EVP_DecryptUpdate(ctx_.get(), nullptr, &outl, packet, 4) == 1 &&
              EVP_DecryptUpdate(ctx_.get(), packet + 4, &outl, packet + 4,
                                static_cast<int>(packetLength)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kGcmTag,
                                  packet + 4 + packetLength) == 1 &&
              EVP_DecryptFinal_ex(ctx_.get(), packet + 4 + packetLength, &outl) == 1;
    NextNonce();
    if (!ok) return util::Fail(MacFailure());
    return util::Ok();
  }

  void Seal(std::uint32_t, std::span<const ByteView> payload, ByteBuffer& out) override {
    const PacketFrame frame = FramePacket(payload, kGcmBlock, false, out, kGcmTag);
    std::uint8_t* tag = frame.start + 4 + frame.packetLength;
    int outl = 0;
    EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_.data());
    EVP_EncryptUpdate(ctx_.get(), nullptr, &outl, frame.start, 4);
    ForEachBodyPiece(frame, payload,
                     [&](std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
                       EVP_EncryptUpdate(ctx_.get(), to, &outl, from, static_cast<int>(n));
                     });
    // GCM has no bytes left to write here; this call completes the tag, which can be fetched only
    // afterwards.
    EVP_EncryptFinal_ex(ctx_.get(), tag, &outl);
    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kGcmTag, tag);
    NextNonce();
  }

 private:
  void NextNonce() {
    // Big-endian increment of bytes 4 to 11: a byte that wraps to 0 carries into the one before
    // it, so an ending of 00 ff becomes 01 00. Bytes 0 to 3 stay fixed.
    for (int i = 11; i >= 4; --i) {
      if (++iv_[i] != 0) break;
    }
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx_;
  std::array<std::uint8_t, 12> iv_{};
};

}  // namespace

util::Result<std::unique_ptr<PacketCipher>> NewAesGcmCipher(const Bytes& key, const Bytes& iv,
                                                            bool sealing) {
  const EVP_CIPHER* kind = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), kind, nullptr, key.data(), iv.data(), sealing ? 1 : 0) != 1) {
    return util::Fail("ssh: cannot set up AES-GCM");
  }
  return std::make_unique<AesGcmCipher>(std::move(ctx), iv);
}

}  // namespace vorn::ssh
