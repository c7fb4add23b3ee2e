/*
 * Sends real HTTP requests from HttpClient through CurlTransport to servers on loopback and checks
 * what reaches either side. MakeClient routes the transport's connections through a
 * RecordingDialer, whose list of dialed addresses shows when a connection was opened, reused or
 * not attempted. The servers' handlers run apart from the test thread, so data they share with a
 * test is atomic or guarded by a mutex. Servers that are the target of a redirect are started
 * first, because their port goes into the Location header.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "net/curl_transport.h"
#include "net/http_client.h"
#include "net/http_test_server.h"
#include "net/loopback_servers.h"
#include "net/recording_dialer.h"

namespace vorn::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::RecordingDialer;

// Overwrites any dial function already set in the options. Each call makes a new transport and a
// new cookie jar, so two clients share neither idle connections nor cookies even when they are
// given the same dialer.
HttpClient MakeClient(RecordingDialer& dialer, CurlTransportOptions options = {}) {
  options.dial = dialer.Func();
  return HttpClient(std::make_shared<CurlTransport>(options), std::make_shared<CookieJar>());
}

HttpRequest Get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// The origin redirects to a second server under another name and port. Both dialed addresses must
// still carry the host name, which shows that the transport leaves name lookup to the dialer, for
// the redirect as well as for the first request.
TEST(CurlTransport, EveryConnectionGoesThroughTheDialer) {
  HttpTestServer target;
  target.server.Get("/there", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("arrived at " + req.get_header_value("Host"), "text/plain");
  });
  target.Start();
  HttpTestServer origin;
  std::string next = "http://other.vorn.test:" + std::to_string(target.Port()) + "/there";
  origin.server.Get(
      "/go", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(next); });
  origin.Start();

  RecordingDialer dialer;
  auto client = MakeClient(dialer);
  std::string start = "http://api.vorn.test:" + std::to_string(origin.Port()) + "/go";
  auto res = client.Do(Get(start));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->statusCode, 200);
  EXPECT_EQ(res->status, "200 OK");
  EXPECT_EQ(res->body, "arrived at other.vorn.test:" + std::to_string(target.Port()));
  // The response reports the address it finally came from, not the one asked for.
  EXPECT_EQ(res->url, next);
  EXPECT_EQ(dialer.Dialed(),
            (std::vector<std::string>{"api.vorn.test:" + std::to_string(origin.Port()),
                                      "other.vorn.test:" + std::to_string(target.Port())}));
}

TEST(CurlTransport, ReusesIdleConnectionsUnlessKeepAliveIsOff) {
  HttpTestServer server;
  server.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.Start();
  for (bool keepAlive : {true, false}) {
    // Dialer and client are new in each pass, so the count starts from zero and no idle connection
    // is carried over.
    RecordingDialer dialer;
    CurlTransportOptions options;
    options.keepAlive = keepAlive;
    auto client = MakeClient(dialer, options);
    for (int i = 0; i < 3; ++i) {
      auto res = client.Do(Get(server.Url() + "/"));
      ASSERT_TRUE(res) << res.error().Text();
    }
    // Three requests in a row need one dial when the idle connection is reused and three when it
    // is not.
    EXPECT_EQ(dialer.Dialed().size(), keepAlive ? 1u : 3u) << "keepAlive=" << keepAlive;
  }
}

TEST(HttpClient, KeepsCookiesPerJar) {
  HttpTestServer server;
  server.server.Get("/set", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=abc; Path=/");
  });
  server.server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  });
  server.Start();
  RecordingDialer dialer;
  auto client = MakeClient(dialer);
  // Both clients use the same dialer and server, so the jar is what must keep their cookies apart.
  auto other = MakeClient(dialer);

  ASSERT_TRUE(client.Do(Get(server.Url() + "/set")));
  auto mine = client.Do(Get(server.Url() + "/echo"));
  auto theirs = other.Do(Get(server.Url() + "/echo"));
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(mine->body, "sid=abc");
  EXPECT_EQ(theirs->body, "");
}

TEST(CurlTransport, SendsTheRequestAsGiven) {
  HttpTestServer server;
  // Answers with the request as one line: method, body, then the four headers, with repeated
  // values joined by commas. An absent header leaves its value empty, as in "Accept=".
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    std::string out = req.method + "|" + req.body;
    for (const char* h : {"Accept", "Content-Type", "Expect", "X-Multi"}) {
      out += "|";
      out += h;
      out += "=";
      for (size_t i = 0; i < req.get_header_value_count(h); ++i) {
        out += (i ? "," : "") + req.get_header_value(h, i);
      }
    }
    res.set_content(out, "text/plain");
  };
  server.server.Post("/e", echo);
  server.server.Put("/e", echo);
  server.server.Get("/e", echo);
  server.server.Delete("/e", echo);
  server.Start();
  RecordingDialer dialer;
  auto client = MakeClient(dialer);

  // By default libcurl adds an Accept header, and a form Content-Type to POST data. The empty
  // values in the expected lines prove that such headers are not sent unless the caller asked for
  // them.
  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* contentType;
    const char* expected;
  };
  const Case cases[] = {
      {"POST", R"({"a":1})", "application/json",
       R"(POST|{"a":1}|Accept=|Content-Type=application/json|Expect=|X-Multi=1,2)"},
      {"PUT", "x=1", nullptr, "PUT|x=1|Accept=|Content-Type=|Expect=|X-Multi=1,2"},
      {"GET", std::nullopt, nullptr, "GET||Accept=|Content-Type=|Expect=|X-Multi=1,2"},
      {"DELETE", std::nullopt, nullptr, "DELETE||Accept=|Content-Type=|Expect=|X-Multi=1,2"},
      {"POST", std::nullopt, nullptr, "POST||Accept=|Content-Type=|Expect=|X-Multi=1,2"},
      {"GET", std::nullopt, nullptr, "GET||Accept=|Content-Type=|Expect=|X-Multi=1,2"},
  };
  // One client sends all rows in order, so state left over from an earlier request would show. The
  // last GET repeats an earlier row to check that nothing of the DELETE and the bodyless POST
  // before it remains.
  for (const auto& c : cases) {
    HttpRequest req = Get(server.Url() + "/e");
    req.method = c.method;
    req.body = c.body;
    if (c.contentType) req.headers.Add("content-type", c.contentType);
    req.headers.Add("X-Multi", "1");
    // Header names match without regard to case, so this adds a second value to X-Multi and does
    // not replace the first; the order 1,2 must be kept.
    req.headers.Add("x-multi", "2");
    auto res = client.Do(req);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->body, c.expected);
  }
}

// A line break inside a value would end the header and make the rest a header of its own. The
// request has to fail before a connection is made, hence the check that nothing was dialed.
TEST(CurlTransport, RefusesHeadersThatWouldSplitTheRequest) {
  RecordingDialer dialer;
  auto client = MakeClient(dialer);
  HttpRequest req = Get("http://127.0.0.1:9/");
  req.headers.Add("X-Evil", "a\r\nInjected: yes");
  auto res = client.Do(req);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("invalid header field value for \"X-Evil\""),
            std::string::npos);
  EXPECT_TRUE(dialer.Dialed().empty());
}

TEST(HttpClient, TransportFailuresNameTheMethodAndUrl) {
  RecordingDialer dialer;
  auto client = MakeClient(dialer);
  std::string url = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/v1/x";
  HttpRequest req = Get(url);
  req.method = "POST";
  auto res = client.Do(req);
  ASSERT_FALSE(res);
  // rfind with position 0 tests for a prefix: the method written as "Post", the quoted URL, then
  // the dial error. The cause is checked apart from it.
  EXPECT_EQ(res.error().Text().rfind("Post \"" + url + "\": dial tcp 127.0.0.1:", 0), 0u)
      << res.error().Text();
  EXPECT_NE(res.error().Text().find("connect: connection refused"), std::string::npos);
}

// The peer accepts the TCP connection, so the connect succeeds and the handshake is the step left
// waiting. The test sets no overall timeout, so the error must come from the handshake limit of
// 300 ms.
TEST(CurlTransport, TlsHandshakeHasItsOwnTimeout) {
  testing::TcpListener silentPeer;  // accepts, never speaks
  RecordingDialer dialer;
  CurlTransportOptions options;
  options.tlsHandshakeTimeout = 300ms;
  auto client = MakeClient(dialer, options);
  auto res = client.Do(Get("https://127.0.0.1:" + std::to_string(silentPeer.Port()) + "/"));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("net/http: TLS handshake timeout"), std::string::npos)
      << res.error().Text();
}

// Provides a server whose answer comes far later than the time limits under test, yet can be
// released early, so that a finished test is not held up by its handler.
class SlowServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Waits at most 500 times 10 ms, about 5 s, and looks at release_ between the steps.
      for (int i = 0; i < 500 && !release_; ++i) std::this_thread::sleep_for(10ms);
      res.set_content("late", "text/plain");
    });
    server_.Start();
  }
  void TearDown() override {
    // Set before Stop, so that a handler still in its loop leaves within about 10 ms and does not
    // hold up the shutdown for the rest of its 5 s.
    release_ = true;
    server_.Stop();
  }
  HttpTestServer server_;
  std::atomic<bool> release_{false};
};

TEST_F(SlowServer, OverallTimeoutEndsTheExchange) {
  RecordingDialer dialer;
  auto client = MakeClient(dialer);
  client.SetTimeout(200ms);
  auto res = client.Do(Get(server_.Url() + "/slow"));
  ASSERT_FALSE(res);
  // The error must be recognisable in code as a passed deadline and also tell a reader that the
  // client's own timeout was the cause.
  EXPECT_TRUE(util::Is(res.error(), util::ErrDeadlineExceeded())) << res.error().Text();
  EXPECT_NE(res.error().Text().find("Client.Timeout exceeded"), std::string::npos);
}

TEST_F(SlowServer, CancellationEndsTheExchange) {
  RecordingDialer dialer;
  auto client = MakeClient(dialer);
  HttpRequest req = Get(server_.Url() + "/slow");
  req.ctx = util::Context::WithCancel(util::Context::Background());
  std::thread canceler([ctx = req.ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto res = client.Do(req);
  // Joined before the first ASSERT, because a failing one would return and destroy a thread that
  // is still joinable.
  canceler.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(util::Is(res.error(), util::ErrCanceled())) << res.error().Text();
}

// The body of 65536 bytes is far above the limit of 1024. The exchange must end in an error and
// not in a shortened body that looks complete.
TEST(CurlTransport, OversizedAnswersFail) {
  HttpTestServer server;
  server.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(64 * 1024, 'x'), "text/plain");
  });
  server.Start();
  RecordingDialer dialer;
  CurlTransportOptions options;
  options.maxResponseBytes = 1024;
  auto client = MakeClient(dialer, options);
  auto res = client.Do(Get(server.Url() + "/big"));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("larger than 1024 bytes"), std::string::npos)
      << res.error().Text();
}

// The redirects use 307 and 308, which keep the method and the body, so following one would hand
// over the form as well as the headers. Each kind of credential must stop the redirect to the
// other host, while a redirect on the same host is still followed.
TEST(CurlTransport, CredentialsNeverFollowARedirectOffTheirHost) {
  // The other host records whatever reaches it.
  std::mutex mu;
  std::vector<std::string> arrived;
  HttpTestServer other;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    arrived.push_back(req.get_header_value("Authorization") + "|" +
                      req.get_header_value("X-Vorn-User-Token") + "|" + req.body);
    res.set_content("other", "text/plain");
  };
  other.server.Post("/landing", record);
  // Registered for GET too, so that a redirect followed with a changed method would also be
  // recorded.
  other.server.Get("/landing", record);
  other.Start();
  HttpTestServer origin;
  const std::string away = "http://other.vorn.test:" + std::to_string(other.Port()) + "/landing";
  origin.server.Post("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", away);
  });
  origin.server.Post("/near", [](const httplib::Request&, httplib::Response& res) {
    res.status = 308;
    res.set_header("Location", "/here");
  });
  origin.server.Post("/here", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("here with " + req.body, "text/plain");
  });
  origin.Start();
  const std::string base = "http://api.vorn.test:" + std::to_string(origin.Port());

  struct Case {
    std::string name;
    std::string header;  // "Name: value" or empty
    // The body text is the same in all rows; this flag alone tells the client whether it holds a
    // secret.
    bool bodySecret;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"bearer token", "Authorization: Bearer secret-token", false, false},
      {"API key header", "X-Vorn-User-Token: secret-key", false, false},
      {"refresh token in the form", "", true, false},
      {"no credentials", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock must be released again before the request is sent, or the recording handler would
      // wait for it while the test waits for the answer.
      std::lock_guard lock(mu);
      arrived.clear();
    }
    RecordingDialer dialer;
    auto client = MakeClient(dialer);
    auto request = [&](const std::string& path) {
      HttpRequest r = Get(base + path);
      r.method = "POST";
      r.body = "refresh_token=secret-refresh";
      r.bodyHasCredentials = c.bodySecret;
      if (!c.header.empty()) {
        auto colon = c.header.find(':');
        // In "Authorization: Bearer secret-token" the colon is at index 13, so the name is the
        // first 13 characters and the value starts at 15, past the colon and the space.
        r.headers.Set(c.header.substr(0, colon), c.header.substr(colon + 2));
      }
      return r;
    };
    auto res = client.Do(request("/away"));
    // Held to the end of the pass while the records are read. The second request further down can
    // still run, because the origin's handlers don't take this mutex.
    std::lock_guard lock(mu);
    if (c.followed) {
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(res->body, "other");
      EXPECT_EQ(arrived.size(), 1u);
      continue;
    }
    ASSERT_FALSE(res);
    // The message names scheme, host and port of the refused target but leaves out its path,
    // /landing.
    EXPECT_EQ(res.error().Text(), "Post \"" + base + "/away\": refusing to follow a redirect to " +
                                      "http://other.vorn.test:" + std::to_string(other.Port()) +
                                      ": the request carries credentials");
    EXPECT_TRUE(arrived.empty()) << arrived.front();
    // On its own host the same request follows.
    auto near = client.Do(request("/near"));
    ASSERT_TRUE(near) << near.error().Text();
    EXPECT_EQ(near->body, "here with refresh_token=secret-refresh");
  }
}

}  // namespace
}  // namespace vorn::net
