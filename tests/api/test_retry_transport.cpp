/*
 * Drives a real client against loopback HTTP servers to check which answers are tried again, how
 * long the client waits in between and what it logs. A scripted server picks the status of each
 * attempt and records what arrived, while a replaced sleep function records the requested wait and
 * returns at once, so waits of seconds cost no time. Most client tests then compare the two
 * recordings. The remaining tests call RetryAfter, RetrySettings::FromEnvironment and
 * TransportLogger directly, without a server.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "api/api_test_support.h"
#include "api/client.h"
#include "api/retry_transport.h"
#include "api/server_error.h"
#include "api/transport_logger.h"
#include "net/http_test_server.h"
#include "net/loopback_servers.h"

namespace vorn::api {
namespace {

using namespace std::chrono_literals;
using vorn::testing::HttpTestServer;

// Records the waits the retrying client asks for instead of sleeping.
struct RecordedWaits {
  // Guards waits while the sleep callback writes. The tests read waits without it, and only after
  // DoRequest has returned.
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;

  RetrySettings Settings(int retryMax) {
    RetrySettings s;
    s.retryMax = retryMax;
    // The callback keeps a pointer to this object, so the object must outlive the client holding
    // the settings. The tests declare it before the client for that reason.
    s.sleep = [this](const util::ContextPtr&, std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      // With true the client goes on to its next attempt.
      return true;
    };
    return s;
  }
};

// Answers each request of /v1/flaky with the next status of the script (the last one
// repeats), recording what arrived.
class ScriptedServer {
 public:
  // The handler captures this, so the object must stay where it was built. Both routes are
  // registered before the server starts.
  explicit ScriptedServer(std::vector<int> statuses, std::string retryAfter = "")
      : statuses_(std::move(statuses)), retryAfter_(std::move(retryAfter)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies.push_back(req.body);
      remotePorts.push_back(req.remote_port);
      // The request is already in bodies, so the size is at least 1. With the script {429, 500,
      // 200} the first request takes index 0, and a fourth would take min(4, 3) - 1 = 2, the 200
      // again. The script must hold at least one status, or the index would wrap around.
      int status = statuses_[std::min(bodies.size(), statuses_.size()) - 1];
      res.status = status;
      if (!retryAfter_.empty()) res.set_header("Retry-After", retryAfter_);
      // The attempt number goes into the error text so that a test can tell which answer the
      // client reported.
      res.set_content(R"({"code":"Oops","error":"attempt )" + std::to_string(bodies.size()) + "\"}",
                      "application/json");
    };
    server.server.Get("/v1/flaky", handler);
    server.server.Post("/v1/flaky", handler);
    server.Start();
  }
  // Takes the lock because the handler appends to bodies on the server's threads.
  size_t Attempts() {
    std::lock_guard lock(mu_);
    return bodies.size();
  }

  HttpTestServer server;
  std::vector<std::string> bodies;
  std::vector<int> remotePorts;

 private:
  std::mutex mu_;
  std::vector<int> statuses_;
  std::string retryAfter_;
};

TEST(RetryTransport, RetriesServerErrorsWithGrowingWaits) {
  ScriptedServer server({503});
  RecordedWaits waits;
  auto c = *Client::New(server.server.Url(), {WithRetrySettings(waits.Settings(2))});
  nlohmann::ordered_json body = {{"replay", "me"}};
  auto r = c->DoRequest(*c->NewRequest("POST", "v1/flaky", nullptr, &body));

  ASSERT_FALSE(r.status);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode(), 503);
  const ServerError* se = util::As<ServerError>(r.status.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->ErrorDescription, "attempt 3");  // the last answer is the one reported
  // Three attempts have two waits between them, the second twice the first. Nothing is waited for
  // after the last attempt.
  EXPECT_EQ(waits.waits, (std::vector<std::chrono::milliseconds>{1s, 2s}));
  // The body is sent whole on each attempt. The line break at its end comes from the client's
  // encoding, not from the test.
  EXPECT_EQ(server.bodies, std::vector<std::string>(3, "{\"replay\":\"me\"}\n"));
  // A new connection for every attempt.
  EXPECT_NE(server.remotePorts[0], server.remotePorts[1]);
  // A connection kept alive would show the same client port again.
  EXPECT_NE(server.remotePorts[1], server.remotePorts[2]);
}

TEST(RetryTransport, StopsAtTheFirstAnswerThatIsNotRetried) {
  struct Case {
    std::vector<int> script;
    size_t attempts;
    int finalStatus;
  };
  // In {502, 404} the 502 is retried and the 404 ends the call, which makes two attempts.
  const Case cases[] = {
      {{429, 500, 200}, 3, 200},
      {{502, 404}, 2, 404},
      {{401}, 1, 401},  // 401 is the client's business, not the transport's
      {{200}, 1, 200},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.script);
    RecordedWaits waits;
    // Five retries are more than the longest script uses (two), so it is the status that ends the
    // call and not the limit.
    auto client = *Client::New(server.server.Url(), {WithRetrySettings(waits.Settings(5))});
    auto r = client->DoRequest(*client->NewRequest("GET", "v1/flaky"));
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->StatusCode(), c.finalStatus);
    EXPECT_EQ(server.Attempts(), c.attempts);
  }
}

TEST(RetryTransport, NoRetriesMeansOneAttempt) {
  // A negative limit counts as zero: the first attempt is still made.
  for (int retryMax : {0, -3}) {
    ScriptedServer server({503});
    RecordedWaits waits;
    auto c = *Client::New(server.server.Url(), {WithRetrySettings(waits.Settings(retryMax))});
    auto r = c->DoRequest(*c->NewRequest("GET", "v1/flaky"));
    ASSERT_FALSE(r.status);
    EXPECT_EQ(server.Attempts(), 1u);
    EXPECT_TRUE(waits.waits.empty());
  }
}

TEST(RetryTransport, WithRetryReadsRetryMaxWhenApplied) {
  ScriptedServer server({503});
  // The variable is set only while the client is built. If it were read at request time, the
  // default of 2 would apply and the server would see three attempts.
  setenv("RETRY_MAX", "0", 1);
  auto c = *Client::New(server.server.Url(), {WithRetry()});
  unsetenv("RETRY_MAX");
  auto r = c->DoRequest(*c->NewRequest("GET", "v1/flaky"));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.response->StatusCode(), 503);
  EXPECT_EQ(server.Attempts(), 1u);
}

TEST(RetryTransport, RetryMaxComesFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    int want;
  };
  // Text that is not a number falls back to the default of 2, while -1 is kept as read.
  const Case cases[] = {{nullptr, 2}, {"0", 0}, {"5", 5}, {"many", 2}, {"-1", -1}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("RETRY_MAX", c.value, 1);
    } else {
      unsetenv("RETRY_MAX");
    }
    EXPECT_EQ(RetrySettings::FromEnvironment().retryMax, c.want) << (c.value ? c.value : "unset");
  }
  // The last case leaves "-1" behind, which later tests in this process would otherwise read.
  unsetenv("RETRY_MAX");
  RetrySettings defaults;
  EXPECT_EQ(defaults.waitMin, 1s);
  EXPECT_EQ(defaults.waitMax, 30s);
  EXPECT_EQ(defaults.attemptTimeout, 10s);
}

TEST(RetryTransport, HonoursRetryAfter) {
  // The header replaces the first computed wait, so 5s is recorded instead of 1s. The 200 carries
  // it too but causes no wait.
  ScriptedServer server({429, 200}, "5");
  RecordedWaits waits;
  auto c = *Client::New(server.server.Url(), {WithRetrySettings(waits.Settings(2))});
  auto r = c->DoRequest(*c->NewRequest("GET", "v1/flaky"));
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(waits.waits, std::vector<std::chrono::milliseconds>{5s});
}

TEST(RetryAfter, SecondsOrHttpDateOn429And503Only) {
  // A fixed 14:00:00 UTC makes the date cases countable: 14:00:30 gives 30s, and 13:00:00 gives 0s
  // rather than a negative wait.
  auto now = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(14);
  auto answer = [](int status, std::string value) {
    net::HttpResponse r;
    r.statusCode = status;
    // An empty value stands for an answer without the header.
    if (!value.empty()) r.headers.Add("Retry-After", value);
    return r;
  };
  struct Case {
    int status;
    const char* value;
    std::optional<std::chrono::milliseconds> want;
  };
  const Case cases[] = {
      {429, "5", 5s},
      {503, "120", 60s},  // longer waits are cut
      {503, "Tue, 05 Mar 2024 14:00:30 GMT", 30s},
      {503, "Tue, 05 Mar 2024 13:00:00 GMT", 0s},  // already past
      {500, "5", std::nullopt},
      {429, "-5", std::nullopt},
      {429, "soon", std::nullopt},
      {429, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryAfter(answer(c.status, c.value), now), c.want) << c.status << " " << c.value;
  }
  // More digits than a 64-bit integer can hold: the value is cut to 60s like other long waits, not
  // rejected or wrapped.
  auto huge = RetryAfter(answer(429, "99999999999999999999999"), now);
  EXPECT_EQ(huge, std::optional<std::chrono::milliseconds>(60s));
}

TEST(RetryTransport, RefusedConnectionIsOneAttemptAndItsError) {
  testing::LogCapture logs;
  RecordedWaits waits;
  std::string url = "http://127.0.0.1:" + std::to_string(vorn::testing::ClosedPort());
  auto c = *Client::New(url, {WithRetrySettings(waits.Settings(2))});
  auto r = c->DoRequest(*c->NewRequest("GET", "v1/x"));
  ASSERT_FALSE(r.status);
  EXPECT_FALSE(r.response);
  EXPECT_NE(r.status.error().Text().find("connection refused"), std::string::npos);
  // Two retries were allowed, yet no wait was asked for: a refused connection is not tried again.
  EXPECT_TRUE(waits.waits.empty());
  std::string all = logs.All();
  EXPECT_NE(all.find("level=trace msg=\"[DEBUG] GET " + url + "/v1/x\""), std::string::npos) << all;
  EXPECT_NE(all.find("level=error msg=\"GET " + url + "/v1/x request failed: "), std::string::npos)
      << all;
}

TEST(RetryTransport, LogsEachWait) {
  ScriptedServer server({503, 200});
  RecordedWaits waits;
  testing::LogCapture logs;
  auto c = *Client::New(server.server.Url(), {WithRetrySettings(waits.Settings(2))});
  ASSERT_TRUE(c->DoRequest(*c->NewRequest("GET", "v1/flaky")).status);
  std::string all = logs.All();
  // The count includes the retry about to start, so the first wait of two still says 2.
  EXPECT_NE(all.find("(status: 503): retrying in 1s (2 left)"), std::string::npos) << all;
}

TEST(TransportLogger, ErrorLinesLoseTheirTag) {
  testing::LogCapture logs;
  TransportLogger logger;
  logger.Printf("[ERR] {} {} request failed: {}", "GET", "http://x", "boom");
  logger.Printf("[DEBUG] {} {}", "GET", "http://x");
  // Without a space after the tag the line is still logged as an error, but its text stays whole.
  logger.Printf("[ERR]no space");
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("level=error msg=\"GET http://x request failed: boom\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=trace msg=\"[DEBUG] GET http://x\""), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("level=error msg=\"[ERR]no space\""), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace vorn::api
