#pragma once

#include <chrono>
#include <memory>

#include "net/cookie_jar.h"
#include "net/http_transport.h"

namespace vorn::net {

// Sends requests through a transport with an optional cookie jar and an optional
// overall time-out per request (the whole exchange, redirects and body included).
class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<HttpTransport> transport,
                      std::shared_ptr<CookieJar> jar = nullptr,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());

  // Failures read `Get "https://host/path": <cause>`, the cause staying reachable.
  util::Result<HttpResponse> Do(HttpRequest request) const;

  const std::shared_ptr<HttpTransport>& Transport() const { return transport_; }
  void SetTransport(std::shared_ptr<HttpTransport> transport) { transport_ = std::move(transport); }
  const std::shared_ptr<CookieJar>& Jar() const { return jar_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<CookieJar> jar_;
  std::chrono::milliseconds timeout_;
};

// "Get", "Post": how a method is named in error texts.
std::string MethodOpName(std::string_view method);

}  // namespace vorn::net
