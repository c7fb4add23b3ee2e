#include "net/extra_trust.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/env.h"

namespace vorn::net {
namespace {

// The system's own bundle is well below a megabyte.
constexpr off_t kMaxBundleBytes = 16 << 20;

util::Result<std::string> ReadBundle(const std::string& path) {
  auto fail = [&](const std::string& why) {
    return util::Fail("CA file \"" + path + "\": " + why);
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  std::string text;
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = std::string("cannot read: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_size > kMaxBundleBytes) {
    problem = "larger than " + std::to_string(kMaxBundleBytes >> 20) + " MiB";
  } else {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = std::string("cannot read: ") + std::strerror(errno);
        break;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    text.resize(done);
  }
  ::close(fd);
  if (!problem.empty()) return fail(problem);
  return text;
}

}  // namespace

std::string CaFileSetting() {
  return env::StringOrDef("VORN_CA_FILE", "");
}

void ExtraTrust::Free::operator()(X509* cert) const {
  X509_free(cert);
}

util::Result<std::shared_ptr<const ExtraTrust>> ExtraTrust::Load(const std::string& path) {
  auto text = ReadBundle(path);
  if (!text) return util::Fail(text.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
  if (!bio) return util::Fail("out of memory");
  auto trust = std::make_shared<ExtraTrust>();
  ERR_clear_error();
  // Blocks other than certificates (a key, a revocation list) are passed over; the
  // end of the text shows as a missing start line.
  while (X509* cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)) {
    trust->certs_.emplace_back(cert);
  }
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  const std::string where = "CA file \"" + path + "\": ";
  const bool atEnd = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM &&
                                   ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
  if (!atEnd) {
    const char* reason = ERR_reason_error_string(last);
    return util::Fail(where + "certificate " + std::to_string(trust->certs_.size() + 1) +
                      " cannot be read" + (reason != nullptr ? std::string(": ") + reason : ""));
  }
  if (trust->certs_.empty()) return util::Fail(where + "no PEM certificate in it");
  return std::shared_ptr<const ExtraTrust>(std::move(trust));
}

void ExtraTrust::AddTo(X509_STORE* store) const {
  // A certificate that is there already (the system's own, or added to a store that curl
  // keeps for the next connection) is left as it is.
  for (const auto& cert : certs_) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();
}

}  // namespace vorn::net
