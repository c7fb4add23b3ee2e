/*
 * Builds X.509 certificates with OpenSSL. The constructor makes the authority's key and
 * certificate, and Issue makes a new key and certificate for each call and signs with the
 * authority's key. Both go through Fill for the basic fields and Extend for the extensions, and
 * sign last, because the signature covers everything set before it. Check Ok before using an
 * authority.
 */
#pragma once

// A throwaway certificate authority for TLS tests: a fresh P-256 key and self-signed CA
// certificate, and server certificates it issues for given DNS names. Everything is PEM
// text; nothing outlives the test.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace vorn::testing {

class TestCA {
 public:
  struct Issued {
    std::string certPem;
    std::string keyPem;
  };

  // Two authorities of one test need names of their own: a verifier picks an issuer
  // by its name.
  explicit TestCA(const std::string& name = "Vorn test CA")
      : key_(EVP_EC_gen("P-256"), EVP_PKEY_free), cert_(X509_new(), X509_free) {
    // No issuer is passed, so the certificate names itself as issuer, as a self-signed one must.
    Fill(cert_.get(), name, key_.get(), nullptr);
    Extend(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    Extend(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    ok_ = X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0;
  }

  bool Ok() const { return ok_ && key_ && cert_; }
  std::string CertPem() const { return Pem(cert_.get()); }

  // A server certificate for `dnsName`, signed by this CA.
  Issued Issue(const std::string& dnsName) const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    Fill(cert.get(), dnsName, key.get(), cert_.get());
    Extend(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    Extend(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
    // TLS clients match the host name against this extension, so the common name alone would not
    // do.
    Extend(cert.get(), cert_.get(), NID_subject_alt_name, ("DNS:" + dnsName).c_str());
    // When signing fails, both PEM strings are empty.
    if (X509_sign(cert.get(), key_.get(), EVP_sha256()) <= 0) return {};
    Issued out;
    out.certPem = Pem(cert.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // Without a cipher the key is written unencrypted, so a server can load it without a password.
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.keyPem = Read(bio.get());
    return out;
  }

 private:
  static void Fill(X509* cert, const std::string& commonName, EVP_PKEY* key, X509* issuer) {
    // Shared by all authorities in the process, so serial numbers do not repeat. It is raised
    // before use: the first certificate gets 2.
    static long serial = 1;
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    // Valid from an hour ago, which tolerates clocks that differ a little, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert, key);
  }

  static void Extend(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return;
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }

  static std::string Pem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    return Read(bio.get());
  }

  static std::string Read(BIO* bio) {
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied into a string before the caller
    // frees the BIO.
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::unique_ptr<X509, decltype(&X509_free)> cert_;
  bool ok_ = false;
};

}  // namespace vorn::testing
