#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ssh/packet_cipher.h"
#include "ssh/wire.h"
#include "util/error.h"

namespace vorn::ssh {

// SSH_MSG_KEXINIT (RFC 4253 section 7.1).
struct KexInit {
  std::array<std::uint8_t, 16> cookie{};
  std::vector<std::string> kex, hostKeys, ciphersCS, ciphersSC, macsCS, macsSC, compCS, compSC,
      langCS, langSC;
  bool firstKexFollows = false;

  Bytes Encode() const;  // the whole message, type byte included
  static util::Result<KexInit> Parse(ByteView message);
};

// The algorithms both sides agreed on.
struct Negotiated {
  std::string kex, hostKey, cipherCS, cipherSC, macCS, macSC;
};

// The first client choice the server also offers, per list (RFC 4253 section 7.1).
util::Result<Negotiated> Negotiate(const KexInit& client, const KexInit& server);

// The ephemeral side of an ECDH exchange: X25519 or NIST P-256.
class EcdhKey {
 public:
  static util::Result<EcdhKey> Generate(std::string_view kexName);
  EcdhKey(EcdhKey&&) noexcept;
  EcdhKey& operator=(EcdhKey&&) noexcept;
  ~EcdhKey();

  // Q_C as sent in SSH_MSG_KEX_ECDH_INIT.
  const Bytes& PublicKey() const { return public_; }
  // The shared secret as a big-endian magnitude (the exchange hash takes it as mpint).
  util::Result<Bytes> Agree(ByteView peerPublic) const;

 private:
  EcdhKey() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Bytes public_;
  bool x25519_ = false;
};

// SHA-256 of the exchange hash inputs (RFC 5656 section 4, RFC 8731).
Bytes ExchangeHash(std::string_view clientVersion, std::string_view serverVersion,
                   ByteView clientKexInit, ByteView serverKexInit, ByteView hostKey,
                   ByteView clientPublic, ByteView serverPublic, ByteView sharedSecret);

// Keys of one direction: `ivLetter` is 'A' (client to server) or 'B'; key and MAC
// letters follow as C/D and E/F.
DirectionKeys DeriveKeys(ByteView sharedSecret, ByteView exchangeHash, ByteView sessionId,
                         char ivLetter, std::string_view cipher, std::string_view mac);

}  // namespace vorn::ssh
