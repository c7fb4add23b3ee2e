/*
 * Makes the random tokens and the challenge of the PKCE exchange; both results pass through
 * Base64URL, which turns OpenSSL's standard Base64 into the URL alphabet without padding.
 */
#include "session/pkce.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace vorn::session {
namespace {

std::string Base64URL(const unsigned char* data, std::size_t size) {
  // Room for the padded text and the NUL that EVP_EncodeBlock appends: 32 bytes need 4 * 11 + 1 =
  // 45.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  // The count n leaves out the NUL: 44 characters for 32 bytes, 43 once the "=" is gone.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace

util::Result<std::string> RandomToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return util::Fail("random source failed");
  return Base64URL(bytes, sizeof bytes);
}

std::string S256Challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64URL(digest, sizeof digest);
}

}  // namespace vorn::session
