#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "net/dialer.h"
#include "net/http_transport.h"
#include "util/context.h"

namespace vorn::api {

struct RetrySettings {
  // Retries after the first attempt; 0 or less: a single attempt.
  int retryMax = 2;
  // Wait before retry n (from 0): waitMin × 2^n, at most waitMax, unless the answer
  // named its own with Retry-After.
  std::chrono::milliseconds waitMin{1'000};
  std::chrono::milliseconds waitMax{30'000};
  // The whole exchange of one attempt, answer body included.
  std::chrono::milliseconds attemptTimeout{10'000};
  net::DialFunc dial = net::DialContext;
  // Waits `delay` unless the context ends first; false when it ended.
  std::function<bool(const util::ContextPtr& ctx, std::chrono::milliseconds delay)> sleep;

  // The defaults, with retryMax from RETRY_MAX (2 when unset or not an integer), read now.
  static RetrySettings FromEnvironment();
};

// A transport that repeats requests answered with 429 or any status from 500 on, over a
// new connection each attempt, sending the same body again; a request that is not
// `repeatable` is sent once. A Retry-After wait is cut to 60 s. An attempt that gets no
// answer at all ends the request with its error. After the last retry the last answer
// is handed back as it is.
std::shared_ptr<net::HttpTransport> RetryTransport();
std::shared_ptr<net::HttpTransport> RetryTransport(RetrySettings settings);

// The wait a 429 or 503 answer asks for with Retry-After: whole seconds, or an HTTP
// date (then the time until it, at least 0). nullopt when absent or unreadable.
std::optional<std::chrono::milliseconds> RetryAfter(const net::HttpResponse& response,
                                                    std::chrono::system_clock::time_point now);

}  // namespace vorn::api
