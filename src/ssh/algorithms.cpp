/*
 * Settles which algorithm names a connection offers, checking a caller's four lists one after
 * another against a single fixed table. Each list is either taken whole or replaced by the
 * defaults, and the first unknown name ends the work with an error, so no half-filled result gets
 * out.
 */
#include "ssh/algorithms.h"

#include <algorithm>

namespace vorn::ssh {

const Algorithms& SupportedAlgorithms() {
  static const Algorithms kSupported{
      {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256"},
      {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
       "rsa-sha2-512", "rsa-sha2-256"},
      {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com",
       "aes128-ctr", "aes256-ctr"},
      {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"},
  };
  return kSupported;
}

namespace {

util::Status Pick(const std::vector<std::string>& wanted, const std::vector<std::string>& supported,
                  const char* what, std::vector<std::string>& out) {
  if (wanted.empty()) {
    out = supported;
    return util::Ok();
  }
  // The caller's order is kept, since it is the order of preference. Ciphers {"aes256-ctr"} come
  // back as that one name, while {"aes256-ctr", "foo"} fail with "ssh: unsupported cipher foo" and
  // leave `out` untouched.
  for (const auto& name : wanted) {
    if (std::find(supported.begin(), supported.end(), name) == supported.end()) {
      return util::Fail("ssh: unsupported " + std::string(what) + " " + name);
    }
  }
  out = wanted;
  return util::Ok();
}

}  // namespace

util::Result<Algorithms> ResolveAlgorithms(const Algorithms& wanted) {
  const Algorithms& s = SupportedAlgorithms();
  Algorithms out;
  if (auto st = Pick(wanted.kex, s.kex, "key exchange", out.kex); !st)
    return util::Fail(st.error());
  if (auto st = Pick(wanted.hostKeys, s.hostKeys, "host key algorithm", out.hostKeys); !st) {
    return util::Fail(st.error());
  }
  if (auto st = Pick(wanted.ciphers, s.ciphers, "cipher", out.ciphers); !st)
    return util::Fail(st.error());
  if (auto st = Pick(wanted.macs, s.macs, "MAC", out.macs); !st) return util::Fail(st.error());
  return out;
}

}  // namespace vorn::ssh
