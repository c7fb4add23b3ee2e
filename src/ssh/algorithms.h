#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace vorn::ssh {

// Algorithm preference lists offered in KEXINIT. Empty lists take the defaults.
struct Algorithms {
  std::vector<std::string> kex;
  std::vector<std::string> hostKeys;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
};

// What this layer implements, in default preference order. AES-GCM comes first
// because it is the fastest on machines with AES instructions.
const Algorithms& SupportedAlgorithms();

// `wanted` with empty lists replaced by the defaults; an unknown name is an error.
util::Result<Algorithms> ResolveAlgorithms(const Algorithms& wanted);

// Markers sent among the key exchange names of the first KEXINIT.
inline constexpr const char* kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr const char* kStrictKexServer = "kex-strict-s-v00@openssh.com";
inline constexpr const char* kExtInfoClient = "ext-info-c";

}  // namespace vorn::ssh
