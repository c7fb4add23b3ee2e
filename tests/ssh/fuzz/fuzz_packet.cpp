// The binary packet decoder under every cipher: lengths, padding and tags of
// arbitrary bytes must be rejected cleanly. Input: [cipher index][packet bytes].

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ssh/packet_cipher.h"

using namespace vorn::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* kCiphers[][2] = {{"aes128-gcm@openssh.com", ""},
                                      {"chacha20-poly1305@openssh.com", ""},
                                      {"aes128-ctr", "hmac-sha2-256"},
                                      {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
                                      {"", ""}};
  if (size < 1) return 0;
  // The first byte picks the suite: 7 % 5 = 2 gives aes128-ctr with its separate MAC. The last
  // row, with empty names, selects the plain cipher.
  const auto& suite = kCiphers[data[0] % 5];
  std::unique_ptr<PacketCipher> cipher;
  if (*suite[0] == '\0') {
    cipher = NewPlainCipher();
  } else {
    const CipherInfo* info = FindCipher(suite[0]);
    // Fixed keys, so an input that crashes does so again when replayed.
    DirectionKeys keys{Bytes(info->ivSize, 7), Bytes(info->keySize, 9), Bytes(32, 11)};
    auto made = NewPacketCipher(suite[0], suite[1], keys, false);
    // The listed suites must all be constructible; the trap reports a failure as a crash.
    if (!made) __builtin_trap();
    cipher = std::move(*made);
  }
  // A copy, since the fuzzer's input is const and the cipher gets a writable pointer.
  Bytes packet(data + 1, data + size);
  if (packet.size() < cipher->LengthBytes()) return 0;
  auto length = cipher->DecryptLength(0, packet.data());
  if (!length) return 0;
  // Open expects the whole packet and its tag to be present. The length is widened first, so a
  // huge one cannot wrap the sum.
  if (packet.size() < 4 + std::size_t{*length} + cipher->MacBytes()) return 0;
  (void)cipher->Open(0, packet.data(), *length);
  return 0;
}
