#pragma once

#include "net/http_message.h"
#include "util/error.h"

namespace vorn::net {

// Carries one request to its answer. An answer of any status is a success; errors are
// failures to get an answer at all (connection, TLS, time-out, cancellation).
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual util::Result<HttpResponse> RoundTrip(const HttpRequest& request) = 0;
};

}  // namespace vorn::net
