#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace vorn::net {

// VORN_CA_FILE as it is now: a PEM bundle of certificate authorities to trust in
// addition to the system's (behind a TLS-inspecting proxy, say); empty when unset.
std::string CaFileSetting();

// The certificates of such a bundle, read once.
class ExtraTrust {
 public:
  // Fails with a text that names the path: the file cannot be read, is not a regular
  // file or is far too large for a bundle, holds no certificate, or holds one that
  // cannot be read.
  static util::Result<std::shared_ptr<const ExtraTrust>> Load(const std::string& path);

  // Adds the certificates to a store that holds the system's already.
  void AddTo(X509_STORE* store) const;
  std::size_t Size() const { return certs_.size(); }

 private:
  struct Free {
    void operator()(X509* cert) const;
  };
  std::vector<std::unique_ptr<X509, Free>> certs_;
};

}  // namespace vorn::net
