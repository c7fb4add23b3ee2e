/*
 * Reads public keys from authorized-keys text and checks host key signatures with OpenSSL. Text
 * lines become wire blobs, HostKeyAllowed compares a server's blob with such blobs, and
 * VerifySignature proves that the server holds the matching private key. VerifySignature reads the
 * key type from the blob and passes the same reader on, so the Ed25519, ECDSA and RSA checkers
 * continue at the key's own fields. The two checks are independent: a valid signature says nothing
 * about whether the key is allowed.
 */
#include "ssh/host_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "ssh/errors.h"

namespace vorn::ssh {

namespace {

// These deleters let unique_ptr free OpenSSL objects on every early return in the checkers below.
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct EcdsaSigDeleter {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// One shared message for malformed keys, malformed signatures and failed verification.
util::Error BadSignature() {
  return util::Error("ssh: host key signature is invalid");
}

// Builds a public key from OpenSSL parameters. The key pointer stays null until fromdata succeeds,
// and the returned Pkey then owns it.
util::Result<Pkey> FromData(const char* keyType, OSSL_PARAM* params) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, keyType, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return util::Fail("ssh: invalid host public key");
  }
  return Pkey(key);
}

// Reads the bytes as an unsigned big-endian number, so the leading zero that an mpint carries to
// mark it positive does not change the value.
Bn ToBn(ByteView mpint) {
  return Bn(BN_bin2bn(mpint.data(), static_cast<int>(mpint.size()), nullptr));
}

// Only a result of exactly 1 means a valid signature. OpenSSL reports a mismatch as 0 and other
// errors as possibly negative values, so a plain truth test would accept some failures.
bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, ByteView sig, ByteView data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// Expects the reader to stand just after the key type. Key and signature have fixed sizes of 32
// and 64 bytes, so other lengths are refused before OpenSSL sees them.
util::Status VerifyEd25519(Reader& key, ByteView sig, ByteView data) {
  ByteView pub = key.String();
  if (!key.Ok() || pub.size() != 32 || sig.size() != 64) return util::Fail(BadSignature());
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  // The digest is null because Ed25519 does its own hashing; OpenSSL refuses an explicit one.
  if (!pkey || !DigestVerify(pkey.get(), nullptr, sig, data)) return util::Fail(BadSignature());
  return util::Ok();
}

// The NIST curves of RFC 5656: key and signature algorithm names, the curve's name in
// the key blob and in OpenSSL, the uncompressed point's size and the digest.
struct EcdsaCurve {
  std::string_view keyType;
  std::string_view sshName;
  const char* opensslGroup;
  std::size_t pointSize;
  const EVP_MD* (*digest)();
};

// An uncompressed point is one marker byte and two coordinates: 1 + 2 * 32 = 65 for P-256, 1 + 2 *
// 48 = 97 for P-384. P-521 needs 66 bytes for 521 bits, hence 133.
constexpr EcdsaCurve kEcdsaCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "prime256v1", 65, &EVP_sha256},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", 97, &EVP_sha384},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", 133, &EVP_sha512},
};

const EcdsaCurve* FindEcdsaCurve(std::string_view keyType) {
  for (const auto& curve : kEcdsaCurves) {
    if (curve.keyType == keyType) return &curve;
  }
  return nullptr;
}

// Rebuilds the key from its curve point, then converts the SSH signature, two mpints r and s, into
// the DER form that OpenSSL verifies.
util::Status VerifyEcdsa(const EcdsaCurve& curve, Reader& key, ByteView sig, ByteView data) {
  std::string_view curveName = key.Text();
  ByteView point = key.String();
  // The blob names its curve a second time after the key type, and both names must agree.
  if (!key.Ok() || curveName != curve.sshName || point.size() != curve.pointSize) {
    return util::Fail(BadSignature());
  }
  // OpenSSL's parameter constructor takes a non-const char pointer, so the name is copied into a
  // string that lives until FromData returns.
  std::string group = curve.opensslGroup;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  auto pkey = FromData("EC", params);
  if (!pkey) return util::Fail(pkey.error());
  // r and s are mpints no longer than a coordinate plus the sign byte.
  const std::size_t maxScalar = (curve.pointSize - 1) / 2 + 1;
  Reader sr(sig);
  ByteView r = sr.String();
  ByteView s = sr.String();
  // For P-256 the limit is (65 - 1) / 2 + 1 = 33 bytes, for P-521 it is 67. Bytes left over after
  // s also make the signature malformed.
  if (!sr.Ok() || !sr.Empty() || r.size() > maxScalar || s.size() > maxScalar) {
    return util::Fail(BadSignature());
  }
  std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter> esig(ECDSA_SIG_new());
  Bn rb = ToBn(r), sb = ToBn(s);
  if (!esig || !rb || !sb || ECDSA_SIG_set0(esig.get(), rb.get(), sb.get()) != 1) {
    return util::Fail(BadSignature());
  }
  // After a successful set0 the ECDSA_SIG owns both numbers, so they are released here to avoid a
  // double free. On failure the unique_ptrs still own and free them.
  rb.release();
  sb.release();
  unsigned char* der = nullptr;
  // With a null der pointer, i2d allocates the output itself, which is why it is freed with
  // OPENSSL_free before the result is tested.
  int derLen = i2d_ECDSA_SIG(esig.get(), &der);
  if (derLen <= 0) return util::Fail(BadSignature());
  bool ok = DigestVerify(pkey->get(), curve.digest(),
                         ByteView(der, static_cast<std::size_t>(derLen)), data);
  OPENSSL_free(der);
  if (!ok) return util::Fail(BadSignature());
  return util::Ok();
}

// Serves both RSA algorithms, which differ only in the digest passed in. The blob holds the
// exponent before the modulus.
util::Status VerifyRsa(Reader& key, const EVP_MD* md, ByteView sig, ByteView data) {
  ByteView e = key.String();
  ByteView n = key.String();
  // The modulus may take 2049 bytes: 2048 for a 16384-bit number and one for the sign.
  if (!key.Ok() || e.empty() || n.empty() || e.size() > 8 || n.size() > 2049) {
    return util::Fail(BadSignature());
  }
  Bn eb = ToBn(e), nb = ToBn(n);
  // The size is measured on the number itself, so leading zero bytes cannot make a short modulus
  // pass.
  if (!eb || !nb || BN_num_bits(nb.get()) < 1024)
    return util::Fail(util::Error("ssh: RSA host key too small"));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  // The builder keeps references to these numbers, so nb and eb must stay alive until
  // OSSL_PARAM_BLD_to_param has run.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, nb.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, eb.get()) != 1) {
    return util::Fail(BadSignature());
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return util::Fail(BadSignature());
  auto pkey = FromData("RSA", params.get());
  if (!pkey) return util::Fail(pkey.error());
  // Signatures shorter than the modulus are left-padded, as some servers trim them.
  const std::size_t modBytes = static_cast<std::size_t>(BN_num_bytes(nb.get()));
  if (sig.size() > modBytes) return util::Fail(BadSignature());
  // With a 2048-bit modulus, a 255-byte signature gets one zero byte in front to reach the 256
  // bytes that OpenSSL expects.
  Bytes padded(modBytes - sig.size(), 0);
  padded.insert(padded.end(), sig.begin(), sig.end());
  if (!DigestVerify(pkey->get(), md, padded, data)) return util::Fail(BadSignature());
  return util::Ok();
}

bool IsKnownKeyType(std::string_view t) {
  return t == "ssh-ed25519" || t == "ssh-rsa" || FindEcdsaCurve(t) != nullptr;
}

}  // namespace

// Finds the first token that is a known key type and takes the next token as the key data. Tokens
// before it are skipped and those after the data, such as a comment, are ignored.
util::Result<PublicKey> ParseAuthorizedKey(std::string_view line) {
  // Tokens: the key type may follow an options field; options hold no spaces
  // outside quotes, which a host key line never uses.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    // Trailing spaces leave start equal to i at the end of the line, so no empty token is stored.
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    if (!IsKnownKeyType(tokens[t])) continue;
    if (t + 1 == tokens.size()) return util::Fail("ssh: public key has no key data");
    auto blob = DecodeBase64(tokens[t + 1]);
    if (!blob) return util::Fail(util::Error::Wrap("ssh: bad public key encoding", blob.error()));
    std::string inner = KeyTypeOf(*blob);
    // A malformed blob gives an empty inner type, so it fails here as well.
    if (inner != tokens[t]) return util::Fail("ssh: public key type does not match its blob");
    return PublicKey{inner, std::move(*blob)};
  }
  return util::Fail(ErrUnknownKeyType());
}

// One bad line fails the whole text instead of being skipped. Text without any keys gives an empty
// list, not an error.
util::Result<std::vector<PublicKey>> ParseAuthorizedKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  std::size_t start = 0;
  // When the text ends in a newline, start equals its size for one last, empty line, which is
  // skipped before the loop breaks.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == text.npos ? text.npos : end - start);
    std::size_t first = line.find_first_not_of(" \t\r");
    if (first != line.npos && line[first] != '#') {
      auto key = ParseAuthorizedKey(line);
      if (!key) return util::Fail(key.error());
      keys.push_back(std::move(*key));
    }
    if (end == text.npos) break;
    start = end + 1;
  }
  return keys;
}

std::string KeyTypeOf(ByteView blob) {
  Reader r(blob);
  std::string_view t = r.Text();
  return r.Ok() ? std::string(t) : std::string();
}

// An RSA key keeps the type name "ssh-rsa" but signs under the SHA-2 names, so the key type and
// the algorithm differ for RSA only. An unknown type gives an empty list.
std::vector<std::string> SignatureAlgorithmsFor(std::string_view keyType) {
  if (keyType == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256"};
  if (keyType == "ssh-ed25519" || FindEcdsaCurve(keyType) != nullptr) return {std::string(keyType)};
  return {};
}

util::Status VerifySignature(std::string_view algorithm, ByteView keyBlob, ByteView signature,
                             ByteView data) {
  Reader key(keyBlob);
  std::string_view keyType = key.Text();
  Reader sig(signature);
  std::string_view sigType = sig.Text();
  ByteView sigBytes = sig.String();
  if (!key.Ok() || !sig.Ok() || !sig.Empty())
    return util::Fail("ssh: malformed host key signature");
  // The algorithm named in the signature must be the expected one, so the server cannot switch to
  // another digest on its own.
  if (sigType != algorithm) {
    return util::Fail("ssh: host key signature uses " + std::string(sigType) + ", expected " +
                      std::string(algorithm));
  }
  if (algorithm == "ssh-ed25519" && keyType == "ssh-ed25519")
    return VerifyEd25519(key, sigBytes, data);
  // Algorithm and key type must be the same curve; a nistp256 key offered for ecdsa-sha2-nistp384
  // falls through to the error at the end.
  if (const EcdsaCurve* curve = FindEcdsaCurve(algorithm); curve && keyType == algorithm) {
    return VerifyEcdsa(*curve, key, sigBytes, data);
  }
  if (algorithm == "rsa-sha2-512" && keyType == "ssh-rsa") {
    return VerifyRsa(key, EVP_sha512(), sigBytes, data);
  }
  if (algorithm == "rsa-sha2-256" && keyType == "ssh-rsa") {
    return VerifyRsa(key, EVP_sha256(), sigBytes, data);
  }
  return util::Fail("ssh: host key of type " + std::string(keyType) + " cannot verify " +
                    std::string(algorithm));
}

// The loop continues after a match, so its length does not show which entry matched. An empty list
// allows nothing.
bool HostKeyAllowed(ByteView blob, const std::vector<Bytes>& allowed) {
  bool found = false;
  for (const auto& candidate : allowed) {
    // Sizes are not secret; the bytes are compared without an early exit.
    if (candidate.size() == blob.size() &&
        CRYPTO_memcmp(candidate.data(), blob.data(), blob.size()) == 0) {
      found = true;
    }
  }
  return found;
}

}  // namespace vorn::ssh
