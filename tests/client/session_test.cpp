// The tunnel client against the stand-in service: sessions, forwarding, reconnects and
// the node's requests, over real sockets on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include "api/validation_error.h"
#include "client/client.h"
#include "client/tunnel_harness.h"
#include "proxyproto/parse.h"
#include "session/login.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

class TunnelSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin.Running()); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "client log:\n" << logs.All();
  }

  nlohmann::json Tunnel() {
    auto state = standin.State();
    return state["tunnels"].empty() ? nlohmann::json() : state["tunnels"].back();
  }
  nlohmann::json LastConnect() { return standin.Control("GET", "connects/last"); }

  // One visitor exchange through the public port: sends `text`, returns what comes back.
  std::string RoundTrip(int port, const std::string& text) {
    // Waiting for as many bytes as were sent fits an application that echoes. A failed connect
    // returns a text no test sends, so it shows up as a readable mismatch in the comparison.
    int fd = ConnectLoopback(port);
    if (fd < 0) return "<no connection>";
    SendAll(fd, text);
    std::string got = RecvAtLeast(fd, text.size());
    ::close(fd);
    return got;
  }

  // Debug level is needed because several tests look for lines such as "Reconnect attempt
  // details", which are logged at that level.
  LogCapture logs{log::Level::Debug};
  StandinProcess standin{{"--api-key", kApiKey, "--portal", "approve"}};
  TunnelHarness tunnel{standin};
};

TEST_F(TunnelSessionTest, ForwardsVisitorsToTheLocalApplicationAndCountsThem) {
  LocalServer app(LocalServer::Echo());
  standin.Control("POST", "connect/next", {{"banner", "Welcome aboard"}});
  auto o = tunnel.Options("http", app.Address());
  o.AnnounceAddress = "http://" + app.Address();
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(o));

  // The public URL comes from the node's "server-info" answer.
  EXPECT_EQ(tunnel.PublicURL(), Tunnel()["public_url"].get<std::string>());
  EXPECT_EQ(tunnel.cli->TunnelID(), Tunnel()["tunnel_id"].get<std::int64_t>());
  EXPECT_EQ(tunnel.cli->GetBanner(), "Welcome aboard");
  EXPECT_TRUE(HasLine(logs, "\x1b[34mWelcome aboard\x1b[0m", "info"));
  auto forwarding = LinesWith(logs, "Forwarding", "info");
  ASSERT_EQ(forwarding.size(), 1u);
  EXPECT_EQ(forwarding[0]["url"], tunnel.PublicURL());
  EXPECT_EQ(forwarding[0]["addr"], app.Address());  // "http://" is not announced

  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(RoundTrip(tunnel.PublicPort(), request), request);
  EXPECT_EQ(RoundTrip(tunnel.PublicPort(), "second"), "second");
  // The counters may still move after the visitor has its bytes, so the test waits for both
  // connections to be counted and closed before it compares the byte totals. The request has 27
  // bytes and "second" has 6, so with an echo both directions come to 33.
  ASSERT_TRUE(Eventually([&] { return tunnel.stats->Total == 2 && tunnel.stats->Active == 0; }));
  EXPECT_EQ(tunnel.stats->In, static_cast<std::int64_t>(request.size() + 6));
  EXPECT_EQ(tunnel.stats->Out, static_cast<std::int64_t>(request.size() + 6));

  // What the service was asked for.
  auto body = LastConnect()["body"];
  EXPECT_EQ(body["client_version"], 2);
  EXPECT_EQ(body["client_name"], "vorn/v0.5.0");
  EXPECT_EQ(body["forwards_to"], app.Address());
  EXPECT_EQ(body["protocol"], "http");
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["arch"], "amd64");
  // A client that has not run before has no session to resume, so it sends an empty ID. The
  // reconnect test below sees the same field filled.
  EXPECT_EQ(body["tunnel_session_id"], "");
  EXPECT_EQ(body["proxy_protocol"], 0);
  // An unset list travels as null, while tunnel_id and app_name further down must be missing from
  // the body altogether. The checks keep the two forms apart.
  EXPECT_TRUE(body["cidr_allow_list"].is_null());
  EXPECT_TRUE(body["cidr_deny_list"].is_null());
  EXPECT_EQ(body["name"], "test tunnel");
  EXPECT_FALSE(body.contains("tunnel_id"));
  EXPECT_FALSE(body.contains("app_name"));
  EXPECT_FALSE(body.value("hostname", "").empty());
  EXPECT_EQ(Tunnel()["server_info"],
            nlohmann::json({{"protocol", "http"}, {"protocol_handler", ""}}));
}

TEST_F(TunnelSessionTest, TakesThePublicURLFromTheConnectAnswerWhenServerInfoIsRefused) {
  LocalServer app(LocalServer::Echo());
  standin.Control("POST", "connect/next", {{"refuse_server_info", true}});
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("tcp", app.Address())));
  auto connect = LastConnect();
  const int port = Tunnel()["public_port"].get<int>();
  EXPECT_EQ(tunnel.PublicURL(), "tcp://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(RoundTrip(port, "over tcp"), "over tcp");
}

TEST_F(TunnelSessionTest, ComesBackWithTheSameSessionAfterTheNodeDropsIt) {
  LocalServer app(LocalServer::Echo());
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("http", app.Address())));
  const std::string url = tunnel.PublicURL();
  // Read before the drop: LastConnect describes the latest request, which after the reconnect is
  // the second one. Comparing the two shows that the client asked for the old session again.
  const std::string sessionID = LastConnect()["outcome"]["tunnel_session_id"];
  ASSERT_FALSE(sessionID.empty());

  standin.Control("POST", "tunnels/latest/drop");
  ASSERT_TRUE(Eventually([&] { return !tunnel.Recorded(tunnel.reconnects).empty(); }));
  EXPECT_EQ(tunnel.Recorded(tunnel.reconnects), std::vector<std::string>{url});
  auto connect = LastConnect();
  EXPECT_EQ(connect["body"]["tunnel_session_id"], sessionID);
  EXPECT_EQ(connect["outcome"]["resumed"], true);
  auto restored = LinesWith(logs, "Connection restored", "info");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0]["url"], url);
  EXPECT_EQ(restored[0]["addr"], app.Address());
  EXPECT_TRUE(HasLine(logs, "Connection lost, reconnecting: " + url, "warning"));
  auto details = LinesWith(logs, "Reconnect attempt details", "debug");
  ASSERT_FALSE(details.empty());
  EXPECT_EQ(details[0]["tunnel_session_id"], sessionID);
  EXPECT_NE(details[0]["error"].get<std::string>().find("Failed to accept connection"),
            std::string::npos);
  // A closed connection ends the session at once: no accept failures are waited out.
  for (const auto& line : logs.Lines()) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which the
    // is_object check then passes over.
    auto j = nlohmann::json::parse(line, nullptr, false);
    // The same words are expected inside the "error" field of the reconnect details above. What
    // must not occur is a log message of its own that begins with them.
    EXPECT_FALSE(j.is_object() && j.value("msg", "").starts_with("Failed to accept connection: "))
        << line;
  }

  // A recorded reconnect does not by itself say that the status has turned to connected, so the
  // test waits for that as well before it sends a visitor.
  ASSERT_TRUE(Eventually([&] { return tunnel.cli->GetStatus().connected; }));
  EXPECT_EQ(tunnel.PublicURL(), url);
  EXPECT_EQ(RoundTrip(PortOf(url), "again"), "again");
}

TEST_F(TunnelSessionTest, ACheckAfterANetworkChangeLeavesALiveSessionAlone) {
  LocalServer app(LocalServer::Echo());
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("http", app.Address())));
  tunnel.cli->CheckSessionNow();
  ASSERT_TRUE(Eventually([&] {
    return HasLine(logs, "Session checked after a network change: the node answers", "debug");
  }));
  EXPECT_TRUE(tunnel.cli->GetStatus().connected);
  // Still a single SSH connection: the check went over the running session and did not open
  // another one to find out.
  EXPECT_EQ(standin.Counter("ssh_connections"), 1);
  EXPECT_FALSE(HasLine(logs, "Reconnect attempt details"));

  // The session took that news in: when it ends later for another reason, the loop
  // pauses as after any lost session.
  standin.Control("POST", "tunnels/latest/drop");
  ASSERT_TRUE(Eventually([&] { return !tunnel.Recorded(tunnel.reconnects).empty(); }));
  auto details = LinesWith(logs, "Reconnect attempt details", "debug");
  ASSERT_EQ(details.size(), 1u);
  // A pause of "0s" is what a session gets when a network change ended it, as the resume test in
  // network_test.cpp expects. Any other value here shows that the earlier check no longer counts.
  EXPECT_NE(details[0]["retry_in"], "0s");
}

TEST_F(TunnelSessionTest, AKeyRevokedDuringARunEndsTheLoopWithTheRefusal) {
  LocalServer app(LocalServer::Echo());
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("http", app.Address())));
  // The connect requests so far are the baseline; the check at the end looks only at what the drop
  // adds.
  const auto before = standin.ConnectRequests().size();
  // The key is revoked while the tunnel runs; the node drops the session.
  standin.Control("POST", "fail",
                  {{"path", "v1/connect"},
                   {"code", "Unauthorized"},
                   {"error", "Invalid or expired token"},
                   {"times", 1}});
  // The drop comes after the refusal is set up. The other way round, the client could reconnect
  // before the service starts to refuse.
  standin.Control("POST", "tunnels/latest/drop");

  auto report = tunnel.reports->Next(util::Context::WithTimeout(util::Context::Background(), 20s));
  ASSERT_TRUE(report);
  ASSERT_EQ(report->kind, client::RunReports::Kind::Error);
  EXPECT_TRUE(client::IsPermanentError(*report->error));
  EXPECT_EQ(report->error->Text(),
            "Failed to get connection settings: Invalid or expired token\n  Code: Unauthorized");
  EXPECT_TRUE(tunnel.reports->WaitDoneFor(20s));
  // The refusal is set for one request only, so a second attempt would have got through. Exactly
  // one request more shows that the loop stopped at the first permanent error.
  EXPECT_EQ(standin.ConnectRequests().size() - before, 1u);
  EXPECT_FALSE(tunnel.cli->GetStatus().connected);
}

TEST_F(TunnelSessionTest, StopsAtPermanentConnectErrorsAndRetriesTheOthers) {
  // The number of connect requests tells the two kinds apart: one for a permanent error, and two
  // for a passing one, where the refused request is followed by a retry that succeeds.
  struct Case {
    std::string code;
    bool permanent;
  } cases[] = {{"Unauthorized", true}, {"PaymentRequired", true}, {"InternalServerError", false}};
  LocalServer app(LocalServer::Echo());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    standin.Control("POST", "fail",
                    {{"path", "v1/connect"}, {"code", c.code}, {"error", "refused"}, {"times", 1}});
    auto made = client::NewClient(tunnel.Options("http", app.Address()));
    ASSERT_TRUE(made);
    auto cli = *made;
    const int before = static_cast<int>(standin.ConnectRequests().size());
    auto ctx = util::Context::WithCancel(util::Context::Background());
    util::Status result;
    // Start blocks until the loop ends, so it runs in a thread of its own. That thread writes
    // `result`, which is why it is read only after the join.
    std::thread loop([&] { result = cli->Start(ctx); });
    // After a passing error the loop would keep the tunnel up, so the test waits for the
    // connection and stops it. A stopped loop counts as success, so the status checked below is
    // fine.
    if (!c.permanent) {
      EXPECT_TRUE(Eventually([&] { return cli->GetStatus().connected; }));
      cli->Stop();
    }
    loop.join();
    if (c.permanent) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(client::IsPermanentError(result.error()));
      EXPECT_EQ(result.error().Text(),
                "Failed to get connection settings: refused\n  Code: " + c.code);
      EXPECT_EQ(static_cast<int>(standin.ConnectRequests().size()) - before, 1);
    } else {
      EXPECT_TRUE(result) << result.error().Text();
      EXPECT_EQ(static_cast<int>(standin.ConnectRequests().size()) - before, 2);
    }
  }
}

TEST_F(TunnelSessionTest, AnActiveTunnelOfTheSameNameIsAPermanentError) {
  LocalServer app(LocalServer::Echo());
  auto first = tunnel.Options("http", app.Address());
  first.Subdomain = "shop";
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(first));

  TunnelHarness second(standin);
  auto o = second.Options("http", app.Address());
  o.Subdomain = "shop";
  auto made = client::NewClient(o);
  ASSERT_TRUE(made);
  // Run is used directly, since this client is meant to end with an error and not with a
  // connection. The first tunnel has to stay up meanwhile, because it is what holds the name.
  auto reports = (*made)->Run(util::Context::Background());
  auto report = reports->Next(util::Context::WithTimeout(util::Context::Background(), 20s));
  ASSERT_TRUE(report);
  ASSERT_EQ(report->kind, client::RunReports::Kind::Error);
  EXPECT_TRUE(client::IsTunnelAlreadyActive(*report->error));
  EXPECT_TRUE(client::IsPermanentError(*report->error));
  EXPECT_TRUE(report->error->Text().starts_with(
      "Tunnel already active. Stop the existing session or use another domain/subdomain/endpoint "
      "before starting a new tunnel."));
  EXPECT_TRUE(reports->WaitDoneFor(20s));
  // The error report was taken above, so the next one is Done: a permanent error is reported once
  // and the run then ends.
  EXPECT_EQ(reports->Next()->kind, client::RunReports::Kind::Done);
}

TEST_F(TunnelSessionTest, RetriesSessionsThatFailWhileSettingUp) {
  struct Case {
    nlohmann::json next;
    std::string error;
  } cases[] = {
      {{{"host_keys", "none"}},
       "Failed to establish SSH connection: host key verification failed for host "},
      {{{"host_keys", "foreign"}},
       "Failed to establish SSH connection: host key verification failed for host "},
      {{{"refuse_forward", true}}, "Failed to listen: SSH forward "},
  };
  LocalServer app(LocalServer::Echo());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next.dump());
    auto next = c.next;
    // Only one connect answer is spoiled. The first session fails while it is set up, the retry
    // gets a usable answer, and Connect below therefore still succeeds.
    next["times"] = 1;
    standin.Control("POST", "connect/next", next);
    TunnelHarness t(standin);
    ASSERT_NO_FATAL_FAILURE(t.Connect(t.Options("http", app.Address())));
    bool seen = false;
    for (const auto& line : LinesWith(logs, "Reconnect attempt details")) {
      // Only the start of the error is compared, because the host or the forwarding address that
      // follows differs from run to run.
      seen = seen || line["error"].get<std::string>().starts_with(c.error);
    }
    EXPECT_TRUE(seen) << logs.All();
    EXPECT_EQ(RoundTrip(t.PublicPort(), "works"), "works");
  }
}

TEST_F(TunnelSessionTest, StopEndsTheLoopWithoutErrorAndKeepsTheLastURL) {
  LocalServer app(LocalServer::Echo());
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("http", app.Address())));
  const std::string url = tunnel.PublicURL();
  tunnel.cli->Stop();
  ASSERT_TRUE(tunnel.reports->WaitDoneFor(20s));
  EXPECT_EQ(tunnel.reports->Next()->kind, client::RunReports::Kind::Done);  // no error report
  // The URL stays in the status after the stop while `connected` turns false. A caller must go by
  // the flag, not by the URL, to learn whether visitors get through.
  auto status = tunnel.cli->GetStatus();
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.publicURL, url);
  EXPECT_TRUE(
      HasLine(logs, "Tunnel session ended cleanly (context cancelled), stopping reconnect loop"));

  // A new run names the previous session.
  const std::string sessionID = LastConnect()["outcome"]["tunnel_session_id"];
  ASSERT_NO_FATAL_FAILURE(tunnel.RunUntilConnected());
  EXPECT_EQ(LastConnect()["body"]["tunnel_session_id"], sessionID);
  EXPECT_EQ(tunnel.PublicURL(), url);
}

TEST_F(TunnelSessionTest, StopWhileTheNodeHoldsTheForwardingRequestEndsQuietly) {
  LocalServer app(LocalServer::Echo());
  standin.Control("POST", "connect/next", {{"stall_forward", true}});
  auto made = client::NewClient(tunnel.Options("http", app.Address()));
  ASSERT_TRUE(made);
  auto cli = *made;
  auto reports = cli->Run(util::Context::Background());
  ASSERT_TRUE(Eventually([&] {
    auto t = Tunnel();
    return t.is_object() && t.value("connected", false);
  }));
  cli->Stop();
  // Well before the set-up deadline, and without a word about a lost connection.
  ASSERT_TRUE(reports->WaitDoneFor(5s));
  EXPECT_EQ(reports->Next()->kind, client::RunReports::Kind::Done);
  // A tunnel without a URL goes by its local address, so the message that must not appear is put
  // together from that address.
  EXPECT_FALSE(
      HasLine(logs, "Connection lost, reconnecting: 127.0.0.1:" + std::to_string(app.Port())));
  EXPECT_FALSE(HasLine(logs, "Reconnect attempt details"));
  EXPECT_EQ(standin.ConnectRequests().size(), 1u);
}

TEST_F(TunnelSessionTest, StopEndsASessionWhoseLocalAppNeitherReadsNorWrites) {
  // Declared before the server, so that the handler can read the flag for as long as the server
  // exists. It stays false until the checks are done: the session has to end through Stop and not
  // because the application lets go.
  std::atomic<bool> release{false};
  LocalServer app([&](int) {
    while (!release) std::this_thread::sleep_for(10ms);
  });
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("tcp", app.Address())));
  int fd = ConnectLoopback(tunnel.PublicPort());
  ASSERT_GE(fd, 0);
  // Fill every buffer on the way until the visitor can send no more.
  const std::string chunk(64 * 1024, 'x');
  // The buffers count as full when nothing could be sent for 500 ms; each send that takes bytes
  // starts the time again. MSG_DONTWAIT keeps a full buffer from blocking the test, and
  // MSG_NOSIGNAL turns a broken connection into an error instead of a signal.
  auto lastProgress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - lastProgress < 500ms) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      lastProgress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(tunnel.stats->Active, 1);
  tunnel.cli->Stop();
  EXPECT_TRUE(tunnel.reports->WaitDoneFor(20s));
  // The count is back to zero although the application still holds its end, so stopping also ended
  // the copy that was stuck on it.
  EXPECT_EQ(tunnel.stats->Active, 0);
  release = true;
  ::close(fd);
}

TEST_F(TunnelSessionTest, RunDropsItsReportsOnceTheCallerStopsListening) {
  LocalServer app(LocalServer::Echo());
  auto made = client::NewClient(tunnel.Options("http", app.Address()));
  ASSERT_TRUE(made);
  // One context serves both the run and the reading of its reports. After the cancel, Next returns
  // nothing, and the loop still has to finish without anyone taking its reports.
  auto ctx = util::Context::WithCancel(util::Context::Background());
  auto reports = (*made)->Run(ctx);
  ctx->Cancel();
  EXPECT_FALSE(reports->Next(ctx));  // the caller's context ended first
  EXPECT_TRUE(reports->WaitDoneFor(20s));
  reports.reset();  // the reporting tasks are gone: nothing blocks here
}

// The threads of this process right now.
std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

TEST_F(TunnelSessionTest, DroppingTheReportsOfARunningLoopEndsItAndLeavesNoThread) {
  // The deadline scheduler serves the whole process from its first deadline on.
  util::Context::WithTimeout(util::Context::Background(), 1h);
  LocalServer app(LocalServer::Echo());
  std::unique_ptr<client::RunReports> reports;
  int nodeConnections = 0;  // before the run
  std::size_t logMark = 0;  // log lines before the run
  // Looks only at lines written since `logMark`. The capture grows over all the cases, and a line
  // from an earlier one would otherwise make the wait end before this run has got anywhere.
  auto loggedInRun = [&](const std::string& msg) {
    return Eventually([&] {
      const auto lines = logs.Lines();
      for (std::size_t i = logMark; i < lines.size(); ++i) {
        auto j = nlohmann::json::parse(lines[i], nullptr, false);
        if (j.is_object() && j.value("msg", "") == msg) return true;
      }
      return false;
    });
  };
  // Each case stops the loop in a different state. A null `fail` or `next` leaves that setting
  // alone, and `underWay` returns true once the run has reached the state in question. The lambdas
  // capture by reference, so they see the reports, the counter and the mark of the current case.
  struct Case {
    const char* name;
    nlohmann::json fail;  // of v1/connect, from the start of the run
    nlohmann::json next;  // of the next connect answer
    std::function<bool()> underWay;
  } cases[] = {
      {"while a session forwards", nullptr, nullptr,
       [&] {
         auto report = reports->Next(util::Context::WithTimeout(util::Context::Background(), 20s));
         return report && report->kind == client::RunReports::Kind::Connected;
       }},
      {"while the node holds the forwarding request",
       nullptr,
       {{"stall_forward", true}},
       [&] {
         return Eventually([&] { return standin.Counter("ssh_connections") > nodeConnections; });
       }},
      {"while the service holds the connect answer back",
       {{"path", "v1/connect"}, {"code", "InternalServerError"}, {"delay_ms", 60000}},
       nullptr,
       [&] { return loggedInRun("TunnelClient is started"); }},
      {"while failed attempts and pauses take turns",
       {{"path", "v1/connect"}, {"code", "InternalServerError"}, {"times", -1}},
       nullptr,
       [&] { return loggedInRun("Reconnect attempt details"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = client::NewClient(tunnel.Options("http", app.Address()));
    ASSERT_TRUE(made);
    auto cli = *made;
    // After the client's first call, so that what the HTTP layer keeps is counted.
    const std::size_t threads = ThreadCount();
    // Both marks are set before the run starts. Set later, they could take in the very connection
    // or log line that `underWay` waits for.
    nodeConnections = standin.Counter("ssh_connections");
    logMark = logs.Lines().size();
    if (!c.fail.is_null()) standin.Control("POST", "fail", c.fail);
    if (!c.next.is_null()) standin.Control("POST", "connect/next", c.next);
    reports = cli->Run(util::Context::Background());
    ASSERT_TRUE(c.underWay());

    // One case has the service hold its answer for 60 s, so a drop that waited for that answer
    // would go past the limit of 10 s.
    const auto dropped = std::chrono::steady_clock::now();
    reports.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 10s);  // hang detector only
    // Compared at once, without polling: the reset may return only when the loop and its helper
    // threads are gone.
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_FALSE(cli->GetStatus().connected);
    // Takes the failure away again, so that the next case starts against a service that answers.
    standin.Control("DELETE", "fail");
  }
}

// The client is never started, so nothing needs to listen on port 3000. A context that has already
// ended makes Wait return success without using its 30 s, whereas running out of the wait's own 50
// ms is the error ErrTimedOut.
TEST_F(TunnelSessionTest, WaitWithoutAConnectionEndsQuietlyOrTimesOut) {
  auto made = client::NewClient(tunnel.Options("http", "127.0.0.1:3000"));
  ASSERT_TRUE(made);
  auto ended = util::Context::WithCancel(util::Context::Background());
  ended->Cancel();
  EXPECT_TRUE((*made)->Wait(ended, 30s));
  auto waited = (*made)->Wait(util::Context::Background(), 50ms);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(util::Is(waited.error(), client::ErrTimedOut()));
  EXPECT_FALSE(HasLine(logs, "Forwarding"));
}

TEST_F(TunnelSessionTest, TerminateRequestsNotifyWithTheirMessages) {
  LocalServer app(LocalServer::Echo());
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("http", app.Address())));
  // An unknown reason is passed on as it came, with the general message. A payload that is empty
  // or not JSON gives an empty reason and the same message, so a request that cannot be read still
  // notifies.
  struct Case {
    nlohmann::json body;
    std::string reason;
    std::string message;
    std::string level;
  } cases[] = {
      {{{"reason", "deleted"}}, "deleted", "Tunnel was deleted", "error"},
      {{{"reason", "suspended"}}, "suspended", "Tunnel was suspended", "error"},
      {{{"reason", "session_limit"}}, "session_limit", "Session time limit reached", "warning"},
      {{{"reason", "session_ended"}},
       "session_ended",
       "Login session was ended, run `vorn login` to sign in again",
       "error"},
      {{{"reason", "moon_phase"}}, "moon_phase", "Tunnel terminated by server", "error"},
      {{{"raw", ""}}, "", "Tunnel terminated by server", "error"},
      {{{"raw", "{not json"}}, "", "Tunnel terminated by server", "error"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto body = c.body;
    body["want_reply"] = true;
    // The node is asked not to close the connection after its request, so all seven cases use one
    // session, and losing it would be the handler's doing.
    body["close"] = false;
    auto answer = standin.Control("POST", "tunnels/latest/terminate", body);
    EXPECT_EQ(answer["replied"], true);
    EXPECT_EQ(answer["ok"], true);
    ASSERT_TRUE(Eventually([&] { return tunnel.Recorded(tunnel.terminations).size() > n; }));
    auto got = tunnel.Recorded(tunnel.terminations);
    // The recorded calls pile up over the cases and `n` is the number already seen. Raising it
    // here demands exactly one new call for each request, so a double notification fails.
    ASSERT_EQ(got.size(), ++n);
    EXPECT_EQ(got.back(), std::make_pair(c.reason, c.message));
    bool logged = false;
    for (const auto& line :
         LinesWith(logs, "Received tunnel terminate request from server", c.level)) {
      logged = logged || line["reason"] == c.reason;
    }
    EXPECT_TRUE(logged);
  }
  EXPECT_TRUE(HasLine(logs, "Failed to parse tunnel-terminate payload", "warning"));
  // The handler itself leaves the session up.
  EXPECT_TRUE(tunnel.cli->GetStatus().connected);
}

TEST_F(TunnelSessionTest, SessionExpiringWarnsAndNotifies) {
  LocalServer app(LocalServer::Echo());
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("http", app.Address())));
  // `expires_in` is in seconds: 3900 becomes 1 h 5 min and is printed as "1h5m0s". A payload of
  // the wrong shape counts as 0 s, and the warning and the callback still come.
  struct Case {
    nlohmann::json body;
    std::chrono::nanoseconds want;
    std::string line;
  } cases[] = {
      {{{"expires_in", 300}}, 300s, "Your session will expire in 5m0s. Please save your work!"},
      {{{"expires_in", 3900}}, 3900s, "Your session will expire in 1h5m0s. Please save your work!"},
      {{{"raw", "[]"}}, 0s, "Your session will expire in 0s. Please save your work!"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto body = c.body;
    body["want_reply"] = true;
    auto answer = standin.Control("POST", "tunnels/latest/expiring", body);
    EXPECT_EQ(answer["ok"], true);
    ASSERT_TRUE(Eventually([&] { return tunnel.Recorded(tunnel.expiring).size() > n; }));
    EXPECT_EQ(tunnel.Recorded(tunnel.expiring)[n++], c.want);
    EXPECT_TRUE(HasLine(logs, c.line, "warning"));
  }
  EXPECT_TRUE(HasLine(logs, "Failed to parse session-expiring payload", "warning"));

  // Requests of other types are refused.
  auto other = standin.Control("POST", "tunnels/latest/request",
                               {{"type", "what-is-this@vorn"}, {"want_reply", true}});
  // An unknown type gets a reply that says no, so a node that waits for the answer is not left
  // hanging.
  EXPECT_EQ(other["replied"], true);
  EXPECT_EQ(other["ok"], false);
}

TEST_F(TunnelSessionTest, PassesPROXYHeadersOnInTheVersionTheyArrivedIn) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    // The mutex and the text come before the server, because its handler uses both from another
    // thread. The handler leaves its locked loop before it sends "world", so the test can take the
    // lock once that answer has arrived.
    std::mutex mu;
    std::string received;
    LocalServer app([&](int fd) {
      std::string got = RecvAtLeast(fd, 1);
      // Whatever the app got before answering: the header and the visitor's first bytes.
      while (true) {
        std::lock_guard g(mu);
        received += got;
        auto parsed = proxyproto::ParseHeader(proxyproto::ByteView(
            reinterpret_cast<const std::uint8_t*>(received.data()), received.size()));
        // A parse without an error and without a value means that the header is still incomplete,
        // and the loop reads on. It ends on a parse error, or when the 5 bytes of "hello" have
        // followed the complete header.
        if (!parsed || (parsed->has_value() && received.size() >= (*parsed)->length + 5)) break;
        got = RecvAtLeast(fd, 1);
        if (got.empty()) break;
      }
      SendAll(fd, "world");
    });
    TunnelHarness t(standin);
    auto o = t.Options("tcp", app.Address());
    o.ProxyProtocol = version;
    ASSERT_NO_FATAL_FAILURE(t.Connect(o));
    EXPECT_EQ(LastConnect()["body"]["proxy_protocol"], version);

    int fd = ConnectLoopback(t.PublicPort());
    ASSERT_GE(fd, 0);
    SendAll(fd, "hello");  // sent at once, so it may travel together with the header
    EXPECT_EQ(RecvAtLeast(fd, 5), "world");
    // The visitor's own end of the connection gives the source port that the header must carry
    // through the node and the client. The port is stored in network byte order, hence the ntohs
    // below.
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    ::close(fd);

    std::lock_guard g(mu);
    auto parsed = proxyproto::ParseHeader(proxyproto::ByteView(
        reinterpret_cast<const std::uint8_t*>(received.data()), received.size()));
    ASSERT_TRUE(parsed && parsed->has_value()) << received;
    const auto& header = (*parsed)->header;
    EXPECT_EQ(static_cast<int>(header.version), version);
    EXPECT_EQ(header.SourceText(), "127.0.0.1:" + std::to_string(ntohs(me.sin_port)));
    EXPECT_EQ(header.DestinationText(), "127.0.0.1:" + std::to_string(t.PublicPort()));
    EXPECT_EQ(received.substr((*parsed)->length), "hello");
    EXPECT_TRUE(Eventually([&] { return t.stats->Active == 0; }));
    EXPECT_EQ(t.stats->In, 5);  // the header itself is not payload
  }
}

TEST_F(TunnelSessionTest, WithoutPROXYProtocolTheFirstBytesReachTheAppUnchanged) {
  LocalServer app(LocalServer::Echo());
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("tcp", app.Address())));
  // The PROXY option is left unset here, so a header sent by the visitor is ordinary payload: it
  // must neither be parsed nor taken out.
  const std::string lookalike = "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\nrest";
  EXPECT_EQ(RoundTrip(tunnel.PublicPort(), lookalike), lookalike);
}

TEST_F(TunnelSessionTest, ForwardsToAUnixSocket) {
  // Declared before the server, so that the directory is still there while the server's socket in
  // it is in use.
  TempDir dir;
  const std::string path = dir.Join("app.sock");
  LocalServer app(LocalServer::Echo(), path);
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("tcp", "unix://" + path)));
  EXPECT_EQ(RoundTrip(tunnel.PublicPort(), "via unix socket"), "via unix socket");
}

// A name is looked up for every visitor; with "localhost" the first address tried may
// be ::1, where nothing listens, before 127.0.0.1.
TEST_F(TunnelSessionTest, ForwardsToANamedLocalAddress) {
  LocalServer app(LocalServer::Echo());
  ASSERT_NO_FATAL_FAILURE(
      tunnel.Connect(tunnel.Options("tcp", "localhost:" + std::to_string(app.Port()))));
  EXPECT_EQ(RoundTrip(tunnel.PublicPort(), "by name"), "by name");
  EXPECT_EQ(RoundTrip(tunnel.PublicPort(), "and again"), "and again");
  // Total counts visitors and not attempts to reach the application: it is 2 even where ::1 was
  // tried first for each of them.
  EXPECT_EQ(tunnel.stats->Total, 2);
}

TEST_F(TunnelSessionTest, AnAppThatClosesFirstEndsTheVisitorsConnection) {
  LocalServer app([](int fd) {
    // Takes in all of "hi!" before answering. Closing a TCP socket with unread bytes sends a
    // reset, which could cost the visitor the "bye".
    RecvAtLeast(fd, 3);
    SendAll(fd, "bye");
  });
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("tcp", app.Address())));
  int fd = ConnectLoopback(tunnel.PublicPort());
  ASSERT_GE(fd, 0);
  SendAll(fd, "hi!");
  std::string got;
  EXPECT_TRUE(RecvUntilClosed(fd, got));  // the visitor keeps its side open, still it ends
  EXPECT_EQ(got, "bye");
  ::close(fd);
}

TEST_F(TunnelSessionTest, AVisitorOfAnUnreachableAppIsLetGo) {
  int port = 0;
  {
    // The server lives only for this block. It yields a port number that was just in use and on
    // which nothing listens once the block ends.
    LocalServer gone(LocalServer::Echo());
    port = gone.Port();
  }
  ASSERT_NO_FATAL_FAILURE(
      tunnel.Connect(tunnel.Options("tcp", "127.0.0.1:" + std::to_string(port))));
  int fd = ConnectLoopback(tunnel.PublicPort());
  ASSERT_GE(fd, 0);
  std::string got;
  // The visitor reaches the node's public port in any case, since the failure lies behind it. It
  // must see its connection closed and not wait on it.
  EXPECT_TRUE(RecvUntilClosed(fd, got));
  ::close(fd);
  EXPECT_TRUE(Eventually([&] {
    return HasLine(logs,
                   "Failed to dial remote connection: dial tcp 127.0.0.1:" + std::to_string(port) +
                       ": Connection refused",
                   "info");
  }));
  // A visitor whose dial failed is not counted: Total covers connections that reached the
  // application.
  EXPECT_EQ(tunnel.stats->Total, 0);
}

TEST_F(TunnelSessionTest, StopEndsADialTheLocalAppNeverAnswers) {
  // A listener whose accept queue is full: the kernel drops further connection
  // attempts, so a dial to it waits until it is given up.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port makes the kernel choose a free one at bind; getsockname then reads back which
  // one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  std::vector<int> queued;
  // On Linux a backlog of 0 still holds one connection, and nothing here accepts any, so three
  // attempts more than fill the queue. The sockets are non-blocking because an attempt that finds
  // the queue full would block the test.
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    queued.push_back(fd);
  }

  ASSERT_NO_FATAL_FAILURE(
      tunnel.Connect(tunnel.Options("tcp", "127.0.0.1:" + std::to_string(port))));
  const int visitor = ConnectLoopback(tunnel.PublicPort());
  ASSERT_GE(visitor, 0);
  std::this_thread::sleep_for(500ms);  // the dial is under way
  tunnel.cli->Stop();
  EXPECT_TRUE(tunnel.reports->WaitDoneFor(10s));
  std::string got;
  // The visitor was waiting for a dial that had not finished. It has to be let go as well, not
  // only the loop.
  EXPECT_TRUE(RecvUntilClosed(visitor, got, 5s));
  EXPECT_EQ(tunnel.stats->Total, 0);
  // Giving up a dial because of the stop is not a failure of the application, so it must not be
  // logged as one.
  EXPECT_FALSE(HasLine(logs,
                       "Failed to dial remote connection: dial tcp 127.0.0.1:" +
                           std::to_string(port) + ": Operation canceled",
                       "info"));
  ::close(visitor);
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

// Bearer tokens of a browser sign-in, renewed through the service's token endpoint when
// the API client asks for it.
class SignedInTokens : public api::TokenSource, public api::TokenInvalidator {
 public:
  // Starts with the tokens of the sign-in and `stale_` false, so no refresh is made until the API
  // client reports a token as refused.
  SignedInTokens(std::shared_ptr<api::Client> cli, session::Credentials creds)
      : cli_(std::move(cli)), access_(creds.AccessToken), refresh_(creds.RefreshToken) {}

  util::Result<api::OAuthToken> Token(const util::ContextPtr& ctx) override {
    // The lock is held through the request, so callers arriving together wait for one refresh and
    // then share its token. A refresh that fails leaves `stale_` set, and the next call tries
    // again.
    std::lock_guard g(mu_);
    if (stale_) {
      auto answer = cli_->InternalCli.LoginToken({{"grant_type", {"refresh_token"}},
                                                  {"refresh_token", {refresh_}},
                                                  {"client_version", {"test"}}},
                                                 ctx);
      if (!answer) return util::Fail(answer.error());
      access_ = answer->AccessToken;
      // The answer's refresh token replaces the old one along with the access token, so the next
      // renewal uses the latest pair.
      refresh_ = answer->RefreshToken;
      stale_ = false;
    }
    return api::OAuthToken{access_, "Bearer", refresh_, std::nullopt};
  }
  // Only sets the mark. The request itself is left to the next Token call, which brings a context
  // that can end it.
  void Invalidate(const std::string&) override {
    std::lock_guard g(mu_);
    stale_ = true;
  }

 private:
  std::shared_ptr<api::Client> cli_;
  std::mutex mu_;
  std::string access_;
  std::string refresh_;
  bool stale_ = false;
};

// A whole browser sign-in against the stand-in, the browser played by plain requests.
session::Credentials SignIn(const std::string& baseURL) {
  auto cli = api::Client::New(baseURL);
  auto login = session::StartLogin(*cli, {baseURL, "desktop", "v-test", "box"});
  EXPECT_TRUE(login);
  // The ASSERT macros cannot be used in a function that returns a value. Failures are therefore
  // recorded with EXPECT, and empty credentials are returned, which the caller finds by the
  // missing refresh token.
  if (!login) return {};
  (*login)->SetWaitLimit(20s);
  auto get = [](const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    std::size_t slash = url.find('/', prefix.size());
    httplib::Client c("127.0.0.1", std::stoi(url.substr(prefix.size(), slash - prefix.size())));
    return c.Get(url.substr(slash).c_str());
  };
  auto portal = get((*login)->URL());
  // The client does not follow redirects unless told to, so the 302 can be checked here and its
  // target is requested by hand below. Wait comes last, when the browser's part is over.
  EXPECT_TRUE(portal && portal->status == 302);
  if (!portal) return {};
  EXPECT_TRUE(get(portal->get_header_value("Location")));
  auto creds = (*login)->Wait(util::Context::Background());
  EXPECT_TRUE(creds) << creds.error().Text();
  return creds.value_or(session::Credentials());
}

// Connects the tunnel to the app with a browser sign-in's tokens, which renew themselves
// through the stand-in, in place of an API key.
void ConnectSignedIn(const StandinProcess& standin, TunnelHarness& tunnel, const LocalServer& app) {
  session::Credentials creds = SignIn(standin.BaseURL());
  ASSERT_FALSE(creds.RefreshToken.empty());
  // Renewals go through a client that has no token source. If they went through the tunnel's own
  // client, a refresh could ask for a token while Token already holds its lock, and would wait for
  // itself.
  auto plain = api::Client::New(standin.BaseURL());
  auto tokens = std::make_shared<SignedInTokens>(*plain, creds);
  auto o = tunnel.Options("http", app.Address());
  o.ServerCli = *api::Client::New(standin.BaseURL(), {api::WithTokenSource(tokens)});
  o.VornToken.clear();
  // An ASSERT only leaves the function it stands in. The tests therefore wrap their call of this
  // helper in the same macro, or they would go on without a connected tunnel.
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(o));
}

TEST_F(TunnelSessionTest, ASignInRenewedElsewhereRestartsTheTunnelWithoutNotifying) {
  LocalServer app(LocalServer::Echo());
  ASSERT_NO_FATAL_FAILURE(ConnectSignedIn(standin, tunnel, app));
  // Counted once the tunnel is up, so that only the refresh caused by the terminate request is
  // compared below.
  const int refreshes = standin.Counter("grant_refresh_token");

  auto answer = standin.Control("POST", "tunnels/latest/terminate", {{"reason", "session_ended"}});
  EXPECT_EQ(answer["ok"], true);
  ASSERT_TRUE(Eventually([&] { return !tunnel.Recorded(tunnel.reconnects).empty(); }));
  // With an API key the same "session_ended" request notifies the user. Here the refresh succeeds,
  // which the client takes as a new sign-in, so it restarts the tunnel and keeps the callback
  // silent.
  EXPECT_TRUE(tunnel.Recorded(tunnel.terminations).empty());
  EXPECT_EQ(standin.Counter("grant_refresh_token"), refreshes + 1);
  EXPECT_TRUE(HasLine(
      logs, "Signed in again on this device, restarting the tunnel with the new session", "info"));
  EXPECT_EQ(RoundTrip(tunnel.PublicPort(), "still here"), "still here");
}

TEST_F(TunnelSessionTest, StopEndsTheRefreshATerminateStartedAndNotifiesNobody) {
  LocalServer app(LocalServer::Echo());
  ASSERT_NO_FATAL_FAILURE(ConnectSignedIn(standin, tunnel, app));
  // The refresh that asks whether the user signed in again gets no answer for minutes.
  standin.Control(
      "POST", "fail",
      {{"path", "v1/internal/cli/login/token"}, {"status", 503}, {"delay_ms", 600'000}});

  // The node waits for the answer to its request, which comes after the refresh.
  auto terminate = std::async(std::launch::async, [&] {
    // The call returns only when the node has its answer, so it runs in another thread and leaves
    // the test free to stop the tunnel meanwhile.
    return standin.Call("POST", "tunnels/latest/terminate", {{"reason", "session_ended"}});
  });
  // The line shows that the request has reached the client, so the stop meets the handling of it
  // and not an idle session.
  ASSERT_TRUE(Eventually(
      [&] { return HasLine(logs, "Received tunnel terminate request from server", "error"); }));
  tunnel.StopRun();  // fails when the loop does not end within its wait
  EXPECT_TRUE(tunnel.Recorded(tunnel.terminations).empty());
  // The stop ends the refresh, and with it the node's wait, so this returns long before the 10
  // minutes for which the token answer is held.
  terminate.wait();
}

// A local application that neither reads nor writes leaves both copies of a connection
// waiting on it, with nothing from the SSH side to wake them: stopping the tunnel must
// still close the application's connection. (The close is seen once the application
// reads: its FIN waits behind the bytes it has not taken.)
TEST_F(TunnelSessionTest, StoppingClosesAConnectionStuckOnASilentLocalApp) {
  std::atomic<bool> stopped{false}, endSeen{false};
  LocalServer app([&](int fd) {
    while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A receive timeout of 20 s keeps the handler from waiting without end if the connection is
    // never closed. In that case recv fails with another error and `endSeen` stays false.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    // A normal close gives 0. A close while bytes are still unread on the other side can arrive as
    // a reset, and that counts as the end too.
    endSeen = n == 0 || errno == ECONNRESET;
  });
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("tcp", app.Address())));

  const int visitor = ConnectLoopback(tunnel.PublicPort());
  ASSERT_GE(visitor, 0);
  // More than every buffer on the way holds, so the copy to the application waits on it.
  std::thread flood([visitor] {
    // 64 chunks of 1 MiB make 64 MiB. The sends block once the buffers are full, which is why they
    // have a thread of their own.
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) {
      if (::send(visitor, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
    }
  });
  ASSERT_TRUE(Eventually([&] { return app.Accepted() == 1; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the buffers fill

  tunnel.StopRun();
  // Set only after the stop has returned. An application that began to read earlier would wake the
  // copies by itself, and the test would no longer show that stopping does it.
  stopped = true;
  EXPECT_TRUE(Eventually([&] { return endSeen.load(); }, std::chrono::seconds(30)));
  ::shutdown(visitor, SHUT_RDWR);
  // The shutdown above makes a send that is still blocked fail. Without it the join could wait for
  // a thread that nothing wakes.
  flood.join();
  ::close(visitor);
}

// The client adds events from its own threads while the test polls, so both sides go through the
// mutex, and Events hands out a copy that the test can read without the lock.
class RecordingHistory : public client::ISessionHistory {
 public:
  void ProcessAuditMessage(const std::string& event, const client::AuditEvent& e) override {
    std::lock_guard g(mu);
    events.emplace_back(event, e);
  }
  std::vector<std::pair<std::string, client::AuditEvent>> Events() {
    std::lock_guard g(mu);
    return events;
  }

 private:
  std::mutex mu;
  std::vector<std::pair<std::string, client::AuditEvent>> events;
};

// A database tunnel whose audit events the history records.
class AuditTest : public TunnelSessionTest {
 protected:
  void SetUp() override {
    TunnelSessionTest::SetUp();
    auto o = tunnel.Options("tcp", app.Address());
    o.ProtocolHandler = "postgres";
    o.SessionHistory = history;
    ASSERT_NO_FATAL_FAILURE(tunnel.Connect(o));
  }

  LocalServer app{LocalServer::Echo()};
  std::shared_ptr<RecordingHistory> history = std::make_shared<RecordingHistory>();
};

TEST_F(AuditTest, EventsOfADatabaseTunnelReachTheLogAndTheHistory) {
  // Five events are sent and three arrive: "not json" and "null" are passed over, and the channel
  // stays usable for those after them. The query is therefore entry 1 of the history and the last
  // event entry 2.
  nlohmann::json events = nlohmann::json::array({
      {{"type", "on-session-start"},
       {"event", {{"database_user", "ann"}, {"database_name", "shop"}}}},
      {{"type", "on-query"}, {"raw", "not json"}},
      {{"type", "on-query"}, {"raw", "null"}},
      {{"type", "on-query"},
       {"event", {{"database_user", "ann"}, {"database_name", "shop"}, {"query", "SELECT 1"}}}},
      {{"type", "emit-event"},
       {"event",
        {{"database_user", "bob"},
         {"event_code", "TMY02I"},
         {"data_size", 10},
         {"parameter_id", 1},
         {"statement_id", 7}}}},
  });
  auto answer = standin.Control("POST", "tunnels/latest/audit", {{"events", events}});
  EXPECT_EQ(answer["sent"], 5);
  ASSERT_TRUE(Eventually([&] { return history->Events().size() == 3; }));
  auto got = history->Events();
  EXPECT_EQ(got[0].first, "on-session-start");
  EXPECT_EQ(got[1].second.Query, "SELECT 1");
  EXPECT_EQ(got[2].second.DataSize, 10u);
  EXPECT_TRUE(HasLine(logs, "Session started by user ann@shop", "info"));
  EXPECT_TRUE(HasLine(logs, "ann@shop: SELECT 1", "info"));
  // This event names no database, so the line begins with "bob" alone, without the "@" part that
  // the other two have.
  EXPECT_TRUE(HasLine(logs, "bob: Send 10 bytes to parameter 1 of statement 7", "info"));
}

// A busy database sends an event per query; a burst far larger than the client takes in
// one go must reach the log and the history whole and in order.
TEST_F(AuditTest, ABurstIsLoggedWholeAndInOrder) {
  constexpr int kEvents = 10000;
  nlohmann::json events = nlohmann::json::array();
  for (int i = 0; i < kEvents; ++i) {
    events.push_back({{"type", "on-query"},
                      {"event",
                       {{"database_user", "ann"},
                        {"database_name", "shop"},
                        {"query", "SELECT " + std::to_string(i)}}}});
  }
  auto answer = standin.Control("POST", "tunnels/latest/audit", {{"events", events}});
  EXPECT_EQ(answer["sent"], kEvents);
  // Waiting for at least the full number, and then comparing for equality below, makes an event
  // delivered twice fail the test instead of passing unseen.
  ASSERT_TRUE(
      Eventually([&] { return history->Events().size() >= kEvents; }, std::chrono::seconds(60)))
      << history->Events().size() << " events arrived";
  auto got = history->Events();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
  std::vector<std::string> logged;
  int dropReports = 0;
  for (const auto& line : logs.Lines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    const std::string msg = j.value("msg", "");
    // A client that could not keep up would say so in such a line. Counting them tells events
    // given up on purpose from events lost in some other way.
    if (msg.rfind("Audit events dropped", 0) == 0) ++dropReports;
    if (j.value("level", "") == "info" && msg.rfind("ann@shop: SELECT ", 0) == 0) {
      logged.push_back(msg);
    }
  }
  EXPECT_EQ(dropReports, 0);
  ASSERT_EQ(logged.size(), static_cast<std::size_t>(kEvents));
  // The number in each query is its place in the burst, so one pass over both lists finds gaps,
  // duplicates and swaps. ASSERT stops at the first mismatch, since one lost event would shift
  // everything after it.
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(got[i].second.Query, "SELECT " + std::to_string(i)) << "history entry " << i;
    ASSERT_EQ(logged[i], "ann@shop: SELECT " + std::to_string(i)) << "log line " << i;
  }
}

TEST_F(TunnelSessionTest, AnHTTPTunnelWithAHandlerTakesNoAuditChannel) {
  LocalServer app(LocalServer::Echo());
  auto o = tunnel.Options("http", app.Address());
  o.ProtocolHandler = "postgres";
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(o));
  auto answer = standin.Call("POST", "tunnels/latest/audit",
                             {{"events", {{{"type", "on-query"}, {"event", {{"query", "x"}}}}}}});
  EXPECT_EQ(answer.status, 409);
}

TEST_F(TunnelSessionTest, NamesTheTunnelByWhatItAsksForUntilItHasAURL) {
  LocalServer app(LocalServer::Echo());
  // The rows show what takes precedence. A tcp tunnel goes by its requested port, or else by its
  // local address. An http tunnel goes by its domain, which wins over a subdomain set beside it,
  // then by the subdomain, and last by the local address.
  struct Case {
    std::string protocol, portOrAlias, domain, subdomain, local, want;
  } cases[] = {
      {"tcp", "5432", "", "", "127.0.0.1:5432", "tcp:5432"},
      {"tcp", "", "", "", "127.0.0.1:5432", "tcp -> 127.0.0.1:5432"},
      {"http", "", "app.test", "shop", "127.0.0.1:80", "app.test"},
      {"http", "", "", "shop", "127.0.0.1:80", "shop (subdomain)"},
      {"http", "", "", "", "127.0.0.1:80", "127.0.0.1:80"},
  };
  for (const auto& c : cases) {
    auto o = tunnel.Options(c.protocol, c.local);
    o.PortOrAlias = c.portOrAlias;
    o.Domain = c.domain;
    o.Subdomain = c.subdomain;
    auto made = client::NewClient(o);
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->getIdentifier(), c.want);
    EXPECT_EQ((*made)->String(), "SSH forward " + c.local + "-");
  }
}

TEST_F(TunnelSessionTest, NewClientReadsTheUserAndFillsDefaults) {
  auto o = tunnel.Options("http", "127.0.0.1:3000");
  o.AnnounceAddress = "http://127.0.0.1:3000";
  auto made = client::NewClient(o);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->GetOptions().AnnounceAddress, "127.0.0.1:3000");
  EXPECT_EQ((*made)->GetOptions().ClientName, "vorn/v0.5.0");
  EXPECT_EQ((*made)->GetAccount(), "Test User (Free)");
  EXPECT_EQ((*made)->GetProfile().ToJson(),
            nlohmann::ordered_json({{"name", "Test User"}, {"email", "test@example.com"}}));
  EXPECT_EQ((*made)->GetUserID(), 1);
  EXPECT_EQ((*made)->GetTeamID(), 1001);
  EXPECT_FALSE((*made)->IsProSubscription());

  o.AnnounceAddress = "https://127.0.0.1:3000";
  EXPECT_EQ(client::NewClient(o).value()->GetOptions().AnnounceAddress, "https://127.0.0.1:3000");

  // Making an API client with an unknown token succeeds. The refusal comes only when NewClient
  // asks the service for the user, and it must reach the caller as a server error with its code
  // intact.
  auto bad = api::Client::New(standin.BaseURL(), {api::WithUserToken("nobody")});
  o.ServerCli = *bad;
  auto refused = client::NewClient(o);
  ASSERT_FALSE(refused);
  ASSERT_NE(api::AsServerError(refused.error()), nullptr);
  EXPECT_EQ(api::AsServerError(refused.error())->ErrorCode, "Unauthorized");
}

TEST_F(TunnelSessionTest, NewClientGivesUpOnTheUserWhenItsContextEnds) {
  const struct {
    const char* name;
    nlohmann::json failure;  // how the service holds the answer back
    // A function and not a ready context, so that the 300 ms begin when the case has its turn and
    // not when the table is built.
    std::function<util::ContextPtr()> context;
    const util::Error& want;
  } cases[] = {
      {"ended before the call",
       {{"status", 503}},
       [] {
         auto ctx = util::Context::WithCancel(util::Context::Background());
         ctx->Cancel();
         return ctx;
       },
       util::ErrCanceled()},
      {"ends while the service holds the answer",
       {{"status", 503}, {"delay_ms", 600'000}},
       [] { return util::Context::WithTimeout(util::Context::Background(), 300ms); },
       util::ErrDeadlineExceeded()},
      {"ends while the retries wait as the service asked",
       {{"status", 503}, {"retry_after", "60"}},
       [] { return util::Context::WithTimeout(util::Context::Background(), 300ms); },
       util::ErrDeadlineExceeded()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    nlohmann::json failure = tc.failure;
    failure["path"] = "v1/internal/cli";
    failure["times"] = -1;
    standin.Control("POST", "fail", failure);
    auto o = tunnel.Options("http", "127.0.0.1:3000");
    // This client retries on its own. The service goes on failing until the failure is deleted, so
    // only the end of the context can stop the call.
    o.ServerCli =
        *api::Client::New(standin.BaseURL(), {api::WithUserToken(kApiKey), api::WithRetry()});
    auto ctx = tc.context();
    // Runs aside so that the wait for it can be limited. 30 s leave ample room for a 300 ms
    // deadline, yet are far less than the 10 minutes for which one case holds the answer.
    auto made = std::async(std::launch::async, [&] { return client::NewClient(o, ctx); });
    ASSERT_EQ(made.wait_for(30s), std::future_status::ready) << "still waiting for the service";
    auto result = made.get();
    ASSERT_FALSE(result);
    // The whole text is compared as well as the kind of error: the caller gets the context's own
    // error, without the 503 or the retries mixed into it.
    EXPECT_EQ(result.error().Text(), tc.want.Text());
    EXPECT_TRUE(util::Is(result.error(), tc.want));
    standin.Control("DELETE", "fail");
  }
}

TEST_F(TunnelSessionTest, ReportsAnUpdateWhenTheServiceAnnouncesANewerVersion) {
  auto made = client::NewClient(tunnel.Options("http", "127.0.0.1:3000"));
  ASSERT_TRUE(made);
  // The settings change after the client was made and twice more later, so each call has to go by
  // what the service says at that moment. The leading "v" is dropped from both versions; an equal
  // version and one that is not a version, such as "soon", report no update.
  standin.Control("POST", "settings", {{"client", {{"version", "v0.6.1"}}}});
  auto update = (*made)->IsUpdateAvailable();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->Current, "0.5.0");
  EXPECT_EQ(update->Latest, "0.6.1");
  standin.Control("POST", "settings", {{"client", {{"version", "v0.5.0"}}}});
  EXPECT_FALSE((*made)->IsUpdateAvailable());
  standin.Control("POST", "settings", {{"client", {{"version", "soon"}}}});
  EXPECT_FALSE((*made)->IsUpdateAvailable());
}

}  // namespace
}  // namespace vorn::testing
