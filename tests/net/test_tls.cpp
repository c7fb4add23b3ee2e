// HTTPS the way the API client makes it: the application's dialer connects, curl gets the
// connected socket and runs TLS for the URL's host name (server name indication and the
// certificate check against that name), offering HTTP/2. The server is Go's net/http on
// loopback with certificates from a certificate authority made for the test.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "net/curl_transport.h"
#include "net/http_client.h"
#include "net/recording_dialer.h"
#include "net/test_ca.h"
#include "support/file_in_place.h"
#include "support/listening_process.h"
#include "support/temp_dir.h"

namespace vorn::net {
namespace {

using testing::ListeningProcess;
using testing::RecordingDialer;
using testing::ScopedEnv;
using testing::TestCA;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The bundle this build's libcurl trusts as the system's.
std::string SystemBundle() {
  CURL* easy = curl_easy_init();
  char* path = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &path);
  std::string out = path != nullptr ? path : "";
  curl_easy_cleanup(easy);
  return out;
}

// The Go server with a certificate for `dnsName` from `ca`.
class TlsServer {
 public:
  TlsServer(const TestCA& ca, const std::string& dnsName, const testing::TempDir& dir)
      : files_(Write(ca.Issue(dnsName), dir, dnsName)),
        process_("the TLS test server",
                 {VORN_TLS_SERVER_BIN, "-cert", files_.first, "-key", files_.second}) {}
  bool Running() const { return process_.Running(); }
  int Port() const { return process_.Port(); }

 private:
  static std::pair<std::string, std::string> Write(const TestCA::Issued& issued,
                                                   const testing::TempDir& dir,
                                                   const std::string& name) {
    std::pair<std::string, std::string> paths{dir.Join(name + ".crt"), dir.Join(name + ".key")};
    WriteFile(paths.first, issued.certPem);
    WriteFile(paths.second, issued.keyPem);
    return paths;
  }

  std::pair<std::string, std::string> files_;
  ListeningProcess process_;
};

TEST(Tls, CertificateChecksAndHttp2OverTheDialersSocket) {
  testing::TempDir dir;
  TestCA ca;
  ASSERT_TRUE(ca.Ok());
  const std::string caFile = dir.Join("ca.pem");
  WriteFile(caFile, ca.CertPem());
  TlsServer rightName(ca, "api.vorn.test", dir);
  TlsServer otherName(ca, "other.vorn.test", dir);
  ASSERT_TRUE(rightName.Running() && otherName.Running());

  const struct {
    const char* name;
    const TlsServer& server;
    bool trustTestCA;
    bool attemptHttp2;
    std::string failure;  // empty: the request succeeds
    std::string proto;
  } cases[] = {
      {"system trust only: the test CA is unknown", rightName, false, true,
       "SSL certificate problem: unable to get local issuer certificate", ""},
      {"trusted CA, certificate for the host: HTTP/2", rightName, true, true, "", "HTTP/2"},
      {"trusted CA, HTTP/2 not offered: HTTP/1.1", rightName, true, false, "", "HTTP/1.1"},
      {"trusted CA, certificate for another name", otherName, true, true,
       "SSL: no alternative certificate subject name matches target host name 'api.vorn.test'", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordingDialer dialer;
    CurlTransportOptions options;
    options.dial = dialer.Func();
    options.attemptHttp2 = tc.attemptHttp2;
    if (tc.trustTestCA) options.caFile = caFile;
    HttpClient client(std::make_shared<CurlTransport>(options));
    const std::string host = "api.vorn.test:" + std::to_string(tc.server.Port());
    HttpRequest request;
    request.url = "https://" + host + "/v1/check";

    auto answer = client.Do(request);
    EXPECT_EQ(dialer.Dialed(), std::vector<std::string>{host}) << "the dialer made the connection";
    if (!tc.failure.empty()) {
      ASSERT_FALSE(answer) << answer->body;
      EXPECT_NE(answer.error().Text().find(tc.failure), std::string::npos) << answer.error().Text();
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->statusCode, 200);
    EXPECT_EQ(answer->proto, tc.proto);
    auto seen = nlohmann::json::parse(answer->body, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << answer->body;
    EXPECT_EQ(seen["server_name"], "api.vorn.test") << "the URL's host went out as SNI";
    EXPECT_EQ(seen["alpn"], tc.attemptHttp2 ? "h2" : "http/1.1");
    EXPECT_EQ(seen["proto"], tc.attemptHttp2 ? "HTTP/2.0" : "HTTP/1.1");
    EXPECT_EQ(seen["path"], "/v1/check");
  }
}

// Behind a proxy that inspects TLS, the service's certificate comes from the proxy's
// own authority; the user names it in VORN_CA_FILE. The system's bundle is the test's
// own here (one authority standing for the public ones), so that a public site's
// certificate can be checked without the network.
TEST(Tls, VornCaFileIsTrustedBesideTheSystemsAuthorities) {
  testing::TempDir dir;
  TestCA proxyCA("Vorn test proxy CA"), publicCA("Vorn test public CA");
  ASSERT_TRUE(proxyCA.Ok() && publicCA.Ok());
  const std::string systemBundle = dir.Join("system.pem");
  WriteFile(systemBundle, publicCA.CertPem());
  const std::string proxyFile = dir.Join("proxy.pem"), missing = dir.Join("missing.pem");
  const std::string keyOnly = dir.Join("key.pem"), damaged = dir.Join("damaged.pem");
  // Comments around a certificate are what bundles made by hand often carry.
  WriteFile(proxyFile, "# Corporate proxy\n" + proxyCA.CertPem() + "\n");
  WriteFile(keyOnly, proxyCA.Issue("x.vorn.test").keyPem);
  WriteFile(damaged, "-----BEGIN CERTIFICATE-----\nMIIB!!!!\n-----END CERTIFICATE-----\n");
  TlsServer behindProxy(proxyCA, "api.vorn.test", dir);
  TlsServer publicSite(publicCA, "public.vorn.test", dir);
  ASSERT_TRUE(behindProxy.Running() && publicSite.Running());

  const std::string unknown = "SSL certificate problem: unable to get local issuer certificate";
  auto unusable = [](const std::string& path, const std::string& why) {
    return "CA file \"" + path + "\": " + why;
  };
  const struct {
    const char* name;
    std::optional<std::string> caFile;  // VORN_CA_FILE; nullopt: unset
    // What a request to each server fails with; empty: it succeeds.
    std::string behindProxy, publicSite;
  } cases[] = {
      {"unset: the system's authorities alone", std::nullopt, unknown, ""},
      {"empty: as unset", "", unknown, ""},
      {"set: the proxy's authority beside the system's", proxyFile, "", ""},
      {"a missing file", missing, unusable(missing, "cannot open: No such file or directory"),
       unusable(missing, "cannot open: No such file or directory")},
      {"a folder", dir.Path(), unusable(dir.Path(), "not a regular file"),
       unusable(dir.Path(), "not a regular file")},
      {"a file without a certificate", keyOnly, unusable(keyOnly, "no PEM certificate in it"),
       unusable(keyOnly, "no PEM certificate in it")},
      {"a damaged certificate", damaged, unusable(damaged, "certificate 1 cannot be read"),
       unusable(damaged, "certificate 1 cannot be read")},
  };
  const std::string problem = testing::RunWithFileInPlace(SystemBundle(), systemBundle, [&] {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      ScopedEnv setting("VORN_CA_FILE", tc.caFile ? tc.caFile->c_str() : nullptr);
      RecordingDialer dialer;
      CurlTransportOptions options;
      options.dial = dialer.Func();
      // One transport for both: the second connection is made by the handle of the first
      // when that one succeeded, where curl may keep the store it filled.
      HttpClient client(std::make_shared<CurlTransport>(options));
      const std::pair<const TlsServer*, const char*> servers[] = {
          {&behindProxy, "api.vorn.test"}, {&publicSite, "public.vorn.test"}};
      for (const auto& [server, host] : servers) {
        SCOPED_TRACE(host);
        const std::string& failure = server == &behindProxy ? tc.behindProxy : tc.publicSite;
        HttpRequest request;
        request.url = std::string("https://") + host + ":" + std::to_string(server->Port());
        auto answer = client.Do(request);
        if (failure.empty()) {
          ASSERT_TRUE(answer) << answer.error().Text();
          EXPECT_EQ(answer->statusCode, 200);
          continue;
        }
        ASSERT_FALSE(answer) << answer->body;
        EXPECT_NE(answer.error().Text().find(failure), std::string::npos) << answer.error().Text();
      }
      if (tc.caFile && !tc.caFile->empty() && !tc.behindProxy.empty()) {
        EXPECT_TRUE(dialer.Dialed().empty()) << "sent without the trust it was told to use";
      }
    }
  });
  if (!problem.empty()) GTEST_SKIP() << "cannot stand in for the system's bundle: " << problem;
}

}  // namespace
}  // namespace vorn::net
