/*
 * Implements the steps of the SSH key exchange as separate functions, from the KEXINIT messages to
 * the keys of each direction. Negotiate picks algorithms from the two parsed KEXINITs, and the
 * chosen name selects the curve in EcdhKey::Generate. Agree combines that ephemeral key with the
 * server's public value into a shared secret, ExchangeHash binds the secret to everything
 * exchanged so far, and DeriveKeys expands both into IV, cipher key and MAC key. The steps must
 * run in that order, as each needs the result of earlier ones.
 */
#include "ssh/kex.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "ssh/errors.h"
#include "ssh/messages.h"
#include "ssh/peer_text.h"

namespace vorn::ssh {

// The ten name lists have a fixed order on the wire, and Parse walks the same order; a change in
// one must be made in the other.
Bytes KexInit::Encode() const {
  Writer w(msg::kKexInit);
  w.Raw(cookie);
  for (const auto* list : {&kex, &hostKeys, &ciphersCS, &ciphersSC, &macsCS, &macsSC, &compCS,
                           &compSC, &langCS, &langSC}) {
    w.NameList(*list);
  }
  // The final zero is the reserved field that ends a KEXINIT.
  w.Bool(firstKexFollows).U32(0);
  return w.Take();
}

util::Result<KexInit> KexInit::Parse(ByteView message) {
  Reader r(message);
  KexInit k;
  if (r.U8() != msg::kKexInit) return util::Fail(ProtocolError("ssh: expected KEXINIT"));
  ByteView cookie = r.Take(16);
  // The copy is guarded because a message too short for the cookie may not yield 16 bytes.
  if (r.Ok()) std::copy(cookie.begin(), cookie.end(), k.cookie.begin());
  for (auto* list : {&k.kex, &k.hostKeys, &k.ciphersCS, &k.ciphersSC, &k.macsCS, &k.macsSC,
                     &k.compCS, &k.compSC, &k.langCS, &k.langSC}) {
    *list = r.NameList();
  }
  k.firstKexFollows = r.Bool();
  r.U32();
  // A single check after all fields is enough because it relies on the reader remembering an
  // earlier failure.
  if (!r.Ok()) return util::Fail(ProtocolError("ssh: malformed KEXINIT"));
  return k;
}

namespace {

// Picks by the client's preference: with client [a, b] and server [b, a] the result is a. The
// server's list only decides what is available.
util::Result<std::string> First(const std::vector<std::string>& client,
                                const std::vector<std::string>& server, const char* what) {
  for (const auto& c : client) {
    if (std::find(server.begin(), server.end(), c) != server.end()) return c;
  }
  // With client [none] and server [zlib], the compression error reads "ssh: no common compression;
  // server offered [zlib]". The names come from the peer, so they pass through PeerText with a
  // limit of 512.
  std::string offered;
  for (const auto& s : server) offered += (offered.empty() ? "" : ",") + s;
  return util::Fail(util::Error("ssh: no common " + std::string(what) + "; server offered [" +
                                PeerText(offered, 512) + "]"));
}

}  // namespace

// Chooses each algorithm separately, so the two directions may end up with different ciphers and
// MACs. The first category without a common name fails the whole negotiation.
util::Result<Negotiated> Negotiate(const KexInit& client, const KexInit& server) {
  Negotiated n;
  struct Item {
    std::string* out;
    const std::vector<std::string>* c;
    const std::vector<std::string>* s;
    const char* what;
  } items[] = {
      {&n.kex, &client.kex, &server.kex, "key exchange algorithm"},
      {&n.hostKey, &client.hostKeys, &server.hostKeys, "host key algorithm"},
      {&n.cipherCS, &client.ciphersCS, &server.ciphersCS, "client to server cipher"},
      {&n.cipherSC, &client.ciphersSC, &server.ciphersSC, "server to client cipher"},
  };
  for (auto& item : items) {
    auto v = First(*item.c, *item.s, item.what);
    if (!v) return util::Fail(v.error());
    *item.out = std::move(*v);
  }
  // AEAD ciphers carry their own integrity; the MAC lists are then ignored.
  if (!FindCipher(n.cipherCS)->aead) {
    auto v = First(client.macsCS, server.macsCS, "client to server MAC");
    if (!v) return util::Fail(v.error());
    n.macCS = *v;
  }
  if (!FindCipher(n.cipherSC)->aead) {
    auto v = First(client.macsSC, server.macsSC, "server to client MAC");
    if (!v) return util::Fail(v.error());
    n.macSC = *v;
  }
  // Compression must have a common name in both directions, but the chosen name is not kept in the
  // result.
  for (auto [c, s] :
       {std::pair{&client.compCS, &server.compCS}, std::pair{&client.compSC, &server.compSC}}) {
    auto v = First(*c, *s, "compression");
    if (!v) return util::Fail(v.error());
  }
  return n;
}

// Owns the private key. EVP_PKEY_free accepts null, so an Impl whose key generation failed can be
// destroyed as well.
struct EcdhKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

// These are defaulted here because the owning pointer can delete an Impl only where its full type
// is known.
EcdhKey::EcdhKey(EcdhKey&&) noexcept = default;
EcdhKey& EcdhKey::operator=(EcdhKey&&) noexcept = default;
EcdhKey::~EcdhKey() = default;

// Creates a fresh key pair and stores the public half in the form that goes on the wire. On an
// early return, k frees whatever was already created.
util::Result<EcdhKey> EcdhKey::Generate(std::string_view kexName) {
  EcdhKey k;
  k.impl_ = std::make_unique<Impl>();
  if (kexName == "curve25519-sha256" || kexName == "curve25519-sha256@libssh.org") {
    k.x25519_ = true;
    k.impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (k.impl_->key == nullptr) return util::Fail("ssh: X25519 key generation failed");
    std::size_t len = 32;
    k.public_.resize(32);
    if (EVP_PKEY_get_raw_public_key(k.impl_->key, k.public_.data(), &len) != 1 || len != 32) {
      return util::Fail("ssh: X25519 key generation failed");
    }
    return k;
  }
  if (kexName == "ecdh-sha2-nistp256") {
    k.impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (k.impl_->key == nullptr) return util::Fail("ssh: P-256 key generation failed");
    std::size_t len = 0;
    // An uncompressed P-256 point takes 1 + 32 + 32 = 65 bytes. The length check below also
    // catches a compressed encoding, which would be 33.
    k.public_.resize(65);
    if (EVP_PKEY_get_octet_string_param(k.impl_->key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        k.public_.data(), k.public_.size(), &len) != 1 ||
        len != 65) {
      return util::Fail("ssh: P-256 key generation failed");
    }
    return k;
  }
  return util::Fail("ssh: unsupported key exchange " + std::string(kexName));
}

// Computes the shared secret from this private key and the server's public value. The peer bytes
// are checked for length and form first, then OpenSSL turns them into a key for the same curve.
util::Result<Bytes> EcdhKey::Agree(ByteView peerPublic) const {
  EVP_PKEY* peer = nullptr;
  if (x25519_) {
    if (peerPublic.size() != 32) return util::Fail(ProtocolError("ssh: bad X25519 public key"));
    peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), 32);
  } else {
    // The byte 0x04 marks an uncompressed point; compressed points are refused.
    if (peerPublic.size() != 65 || peerPublic[0] != 0x04) {
      return util::Fail(ProtocolError("ssh: bad P-256 public key"));
    }
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<std::uint8_t*>(peerPublic.data()), 65),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (fctx == nullptr || EVP_PKEY_fromdata_init(fctx) != 1 ||
        EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params) != 1) {
      // A failed import leaves peer null, so the one check after both branches covers X25519 and
      // P-256 alike.
      peer = nullptr;
    }
    EVP_PKEY_CTX_free(fctx);
  }
  if (peer == nullptr) return util::Fail(ProtocolError("ssh: invalid server ephemeral key"));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(impl_->key, nullptr);
  // Both curves give a 32-byte secret, so any other length counts as failure.
  Bytes secret(32);
  std::size_t len = secret.size();
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, secret.data(), &len) == 1 && len == 32;
  // Both objects are freed before ok is tested, so the failure path does not leak them.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!ok) return util::Fail(ProtocolError("ssh: key agreement failed"));
  // Certain X25519 public values force an all-zero result whatever the private key is, which would
  // make the secret known to everyone.
  bool allZero = std::all_of(secret.begin(), secret.end(), [](std::uint8_t b) { return b == 0; });
  if (allZero) return util::Fail(ProtocolError("ssh: key agreement produced a zero secret"));
  return secret;
}

namespace {

// Holds one running SHA-256 computation. Final ends it, so each digest needs a new object.
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void Update(ByteView b) { EVP_DigestUpdate(ctx, b.data(), b.size()); }
  Bytes Final() {
    Bytes out(32);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    return out;
  }
};

}  // namespace

// Both sides must hash the same bytes in the same order, or the server's signature over the hash
// will not verify. The KEXINITs go in as whole messages and the secret as an mpint.
Bytes ExchangeHash(std::string_view clientVersion, std::string_view serverVersion,
                   ByteView clientKexInit, ByteView serverKexInit, ByteView hostKey,
                   ByteView clientPublic, ByteView serverPublic, ByteView sharedSecret) {
  Writer w;
  w.String(clientVersion).String(serverVersion).String(clientKexInit).String(serverKexInit);
  w.String(hostKey).String(clientPublic).String(serverPublic).Mpint(sharedSecret);
  Sha256 h;
  h.Update(w.View());
  Bytes out = h.Final();
  // The encoded input contains the shared secret, so the buffer is wiped before its memory is
  // given back.
  Bytes scrub = w.Take();
  OPENSSL_cleanse(scrub.data(), scrub.size());
  return out;
}

namespace {

// Stretches the secret to size bytes. The first block hashes the secret, exchange hash, letter and
// session id; later blocks hash the secret, exchange hash and all output so far. For 64 bytes the
// loop runs once (32 + 32); for 12 bytes it does not run and the first block is cut.
Bytes Expand(ByteView encodedSecret, ByteView exchangeHash, ByteView sessionId, char letter,
             std::size_t size) {
  Bytes out;
  if (size == 0) return out;
  {
    Sha256 h;
    h.Update(encodedSecret);
    h.Update(exchangeHash);
    std::uint8_t l = static_cast<std::uint8_t>(letter);
    h.Update(ByteView(&l, 1));
    h.Update(sessionId);
    out = h.Final();
  }
  while (out.size() < size) {
    Sha256 h;
    h.Update(encodedSecret);
    h.Update(exchangeHash);
    h.Update(out);
    Bytes more = h.Final();
    out.insert(out.end(), more.begin(), more.end());
  }
  out.resize(size);
  return out;
}

}  // namespace

// The IV letter fixes the other two: 'A' gives 'C' for the key and 'E' for the MAC key, 'B' gives
// 'D' and 'F'. A wrong letter would yield keys the peer does not share.
DirectionKeys DeriveKeys(ByteView sharedSecret, ByteView exchangeHash, ByteView sessionId,
                         char ivLetter, std::string_view cipher, std::string_view mac) {
  Writer k;
  k.Mpint(sharedSecret);
  const CipherInfo* c = FindCipher(cipher);
  // An AEAD cipher needs no separate MAC, so the MAC name is not looked up and macKey stays empty.
  const MacInfo* m = c != nullptr && !c->aead ? FindMac(mac) : nullptr;
  DirectionKeys keys;
  if (c == nullptr) return keys;
  keys.iv = Expand(k.View(), exchangeHash, sessionId, ivLetter, c->ivSize);
  keys.key = Expand(k.View(), exchangeHash, sessionId, static_cast<char>(ivLetter + 2), c->keySize);
  if (m != nullptr) {
    keys.macKey =
        Expand(k.View(), exchangeHash, sessionId, static_cast<char>(ivLetter + 4), m->keySize);
  }
  Bytes scrub = k.Take();
  OPENSSL_cleanse(scrub.data(), scrub.size());
  return keys;
}

}  // namespace vorn::ssh
