// Host keys and signatures from a hostile node: key blobs of every type, signature
// blobs, and the authorized-keys text the connect answer carries. Input:
// [algorithm index][u16 length][key blob][u16 length][signature blob][signed data].
// The signed data is also read as authorized-keys text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/host_key.h"

using namespace vorn::ssh;

namespace {

ByteView Take(const std::uint8_t*& data, std::size_t& size) {
  if (size < 2) {
    data += size;
    size = 0;
    return {};
  }
  std::size_t n = (std::size_t{data[0]} << 8) | data[1];
  data += 2;
  size -= 2;
  if (n > size) n = size;
  ByteView out(data, n);
  data += n;
  size -= n;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* kAlgorithms[] = {
      "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
      "ssh-rsa",     "rsa-sha2-256",        "rsa-sha2-512",        "ssh-dss"};
  if (size < 1) return 0;
  const char* algorithm = kAlgorithms[data[0] % (sizeof kAlgorithms / sizeof *kAlgorithms)];
  ++data;
  --size;
  const ByteView key = Take(data, size);
  const ByteView signature = Take(data, size);
  const ByteView signedData(data, size);

  const std::string type = KeyTypeOf(key);
  for (const auto& candidate : SignatureAlgorithmsFor(type)) {
    (void)VerifySignature(candidate, key, signature, signedData);
  }
  (void)VerifySignature(algorithm, key, signature, signedData);
  (void)HostKeyAllowed(key, {Bytes(signature.begin(), signature.end())});

  const std::string_view text(reinterpret_cast<const char*>(signedData.data()), signedData.size());
  if (auto keys = ParseAuthorizedKeys(text)) {
    for (const auto& parsed : *keys) {
      if (KeyTypeOf(parsed.blob) != parsed.type) __builtin_trap();  // a parsed key names its type
    }
  }
  return 0;
}
