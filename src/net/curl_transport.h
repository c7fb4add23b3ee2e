#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/dialer.h"
#include "net/extra_trust.h"
#include "net/http_transport.h"

namespace vorn::net {

struct CurlTransportOptions {
  // Every connection is opened by this dialer; curl only gets the connected socket.
  DialFunc dial = DialContext;
  // false: a new connection per request, closed when it completes.
  bool keepAlive = true;
  std::size_t maxIdleConns = 100;
  std::chrono::seconds idleConnTimeout{90};
  // From the moment the dial returns until TLS is up.
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  std::chrono::milliseconds expectContinueTimeout{1'000};
  // HTTP/2 offered through ALPN on TLS connections; HTTP/1.1 otherwise.
  bool attemptHttp2 = true;
  bool followRedirects = true;
  long maxRedirects = 10;
  // Answers larger than this fail instead of filling memory.
  std::size_t maxResponseBytes = 64u << 20;
  // Certificate authorities (a PEM file) trusted in addition to the system's, never
  // instead of them; empty: the system's alone. By default VORN_CA_FILE's.
  std::string caFile = CaFileSetting();
};

// An HTTP(S) transport on libcurl. Idle connections are kept for reuse (each pooled
// curl handle holds at most one). Requests may run from several threads at once; each
// runs on its caller's thread. Never proxied.
class CurlTransport : public HttpTransport {
 public:
  explicit CurlTransport(CurlTransportOptions options = {});
  ~CurlTransport() override;

  util::Result<HttpResponse> RoundTrip(const HttpRequest& request) override;

  const CurlTransportOptions& Options() const { return options_; }
  // Closes every idle connection.
  void CloseIdleConnections();

 private:
  struct Session;
  std::unique_ptr<Session> Acquire();
  void Release(std::unique_ptr<Session> session);

  CurlTransportOptions options_;
  // Read once, when the transport is made; a file that cannot be used fails every request.
  util::Result<std::shared_ptr<const ExtraTrust>> extraTrust_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;  // most recently used last
};

}  // namespace vorn::net
