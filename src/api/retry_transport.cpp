/*
 * Runs each request in a loop around an inner curl transport: a pass sends a copy of the request
 * under its own deadline, then either hands the outcome back or picks a wait and sleeps. The wait
 * comes from `Backoff` unless `RetryAfter` reads one from the answer, which goes through
 * `ParseHttpDate` when the header is not all digits. Settings are fixed at construction and the
 * attempt counter is local to the call, so requests do not share a retry budget.
 */
#include "api/retry_transport.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "api/transport_logger.h"
#include "net/curl_transport.h"
#include "util/duration.h"
#include "util/env.h"

namespace vorn::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A longer wait asked by the service is cut to this: the caller may hold a sign-in or a
// tunnel start, and a user waits for either.
constexpr std::int64_t kMaxRetryAfterSeconds = 60;

// `WaitFor` is true when the context ended first, the opposite of what the `sleep` setting
// reports.
bool DefaultSleep(const util::ContextPtr& ctx, milliseconds delay) {
  return !ctx->WaitFor(delay);
}

// The whole text must be the number: "12x" and " 12" both give nullopt.
std::optional<int> Number(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", read without the process locale.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The form is fixed width, so every separator has a known index. The length test comes first and
  // keeps the indexing below in range. The weekday name itself is not compared with the date.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto day = Number(s.substr(5, 2));
  auto monthIt = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  auto year = Number(s.substr(12, 4));
  auto h = Number(s.substr(17, 2));
  auto m = Number(s.substr(20, 2));
  auto sec = Number(s.substr(23, 2));
  // Second 60 is let through for a leap second; the sum below then rolls into the next minute.
  if (!day || monthIt == kMonths.end() || !year || !h || !m || !sec || *h > 23 || *m > 59 ||
      *sec > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(*year),
                     month(static_cast<unsigned>(monthIt - kMonths.begin() + 1)),
                     std::chrono::day(static_cast<unsigned>(*day))};
  // Rejects days the month does not have, such as 30 Feb.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(*h) + minutes(*m) + seconds(*sec);
}

class RetryingTransport : public net::HttpTransport {
 public:
  explicit RetryingTransport(RetrySettings settings) : settings_(std::move(settings)) {
    // An empty function would throw when called, so both hooks get a default here.
    if (!settings_.sleep) settings_.sleep = DefaultSleep;
    net::CurlTransportOptions options;
    options.dial = settings_.dial ? settings_.dial : net::DialContext;
    options.keepAlive = false;
    inner_ = std::make_shared<net::CurlTransport>(std::move(options));
  }

  util::Result<net::HttpResponse> RoundTrip(const net::HttpRequest& request) override {
    const util::ContextPtr ctx = request.ctx ? request.ctx : util::Context::Background();
    const std::string& method = request.method;
    const std::string& url = request.UrlForDisplay();  // as logged
    for (int attempt = 0;; ++attempt) {
      logger_.Printf("[DEBUG] {} {}", method, url);
      // Copied because the context is replaced: each attempt gets a fresh timeout, while the
      // caller's context still bounds them all.
      net::HttpRequest one = request;  // the same body every time
      one.ctx = util::Context::WithTimeout(ctx, settings_.attemptTimeout);
      auto response = inner_->RoundTrip(one);
      if (!response) {
        util::Error err = response.error();
        // Only the attempt's own deadline ran out, not the caller's context, so the text says it
        // was a timeout.
        if (!ctx->Done() && one.ctx->Done()) {
          err = util::Error::WithCause(
              err.Text() + " (Client.Timeout exceeded while awaiting headers)", err);
        }
        logger_.Printf("[ERR] {} {} request failed: {}", method, url, err.Text());
        return util::Fail(std::move(err));
      }
      int code = response->statusCode;
      if (code != 429 && code < 500) return response;
      // A 502 or 504 may come after the service acted on the request.
      if (!request.repeatable) return response;
      // With retryMax 2 this is 2, 1, 0 for attempts 0, 1, 2, so the third answer is returned
      // whatever its status. With -1 the first one is.
      int remain = settings_.retryMax - attempt;
      if (remain <= 0) return response;

      milliseconds wait = Backoff(attempt);
      // A wait named by the service replaces the backoff even when it is shorter or zero.
      if (auto asked = RetryAfter(*response, std::chrono::system_clock::now())) wait = *asked;
      logger_.Printf("[DEBUG] {} {} (status: {}): retrying in {} ({} left)", method, url, code,
                     util::FormatDuration(wait), remain);
      if (!settings_.sleep(ctx, wait)) {
        // The fallback keeps this a failure even if `sleep` gave up while the context holds no
        // error.
        return util::Fail(ctx->Err().value_or(util::ErrCanceled()));
      }
    }
  }

 private:
  milliseconds Backoff(int n) const {
    // Keeps the shift below within a signed 64-bit value.
    if (n >= 62) return settings_.waitMax;
    auto factor = std::int64_t{1} << n;
    // Compares by division so that the product cannot overflow. With 1000 and 30000 ms, n = 4
    // gives 30000 / 16 = 1875, so the wait is 16000; n = 5 gives 937, below 1000, so it is 30000.
    if (settings_.waitMin.count() > settings_.waitMax.count() / factor) return settings_.waitMax;
    return std::min(settings_.waitMin * factor, settings_.waitMax);
  }

  RetrySettings settings_;
  std::shared_ptr<net::CurlTransport> inner_;
  TransportLogger logger_;
};

}  // namespace

RetrySettings RetrySettings::FromEnvironment() {
  RetrySettings s;
  std::int64_t n = env::IntOrDef("RETRY_MAX", 2);
  // Clamped before the cast so that the value fits an int: 5000 becomes 1000, and -7 becomes -1, a
  // single attempt.
  s.retryMax = static_cast<int>(std::clamp<std::int64_t>(n, -1, 1000));
  return s;
}

std::optional<milliseconds> RetryAfter(const net::HttpResponse& response,
                                       std::chrono::system_clock::time_point now) {
  if (response.statusCode != 429 && response.statusCode != 503) return std::nullopt;
  auto value = response.headers.Get("Retry-After");
  if (!value || value->empty()) return std::nullopt;
  const std::string& v = *value;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t secs = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    // On overflow `from_chars` leaves `secs` at 0, so the error code is tested too; otherwise a
    // huge number would mean no wait.
    if (ec == std::errc::result_out_of_range || secs > kMaxRetryAfterSeconds) {
      secs = kMaxRetryAfterSeconds;
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
    return seconds(secs);
  }
  if (auto date = ParseHttpDate(v)) {
    // Rounded up so that the wait does not end just before the date; a date already past gives 0.
    auto left = std::chrono::ceil<milliseconds>(*date - now);
    return std::max(left, milliseconds::zero());
  }
  return std::nullopt;
}

std::shared_ptr<net::HttpTransport> RetryTransport() {
  return RetryTransport(RetrySettings::FromEnvironment());
}

std::shared_ptr<net::HttpTransport> RetryTransport(RetrySettings settings) {
  return std::make_shared<RetryingTransport>(std::move(settings));
}

}  // namespace vorn::api
