// Behaviour that takes real time: the keepalive time-out, the growing reconnect delays
// and the 30-second wait of Run.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "client/client.h"
#include "client/tunnel_harness.h"
#include "util/log.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

class TunnelSlowTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test waits out its long limits
  // without a service.
  void SetUp() override { ASSERT_TRUE(standin.Running()); }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the capture can still be read here.
    if (HasFailure()) std::cerr << "client log:\n" << logs.All();
  }

  LogCapture logs{log::Level::Debug};
  StandinProcess standin{{"--api-key", kApiKey}};
  TunnelHarness tunnel{standin};
  LocalServer app{LocalServer::Echo()};
};

TEST_F(TunnelSlowTest, ANodeThatStopsAnsweringKeepalivesEndsTheSession) {
  // A fatal assertion inside Connect only returns from Connect; the macro is what ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("http", app.Address())));
  standin.Control("POST", "nodes/1/silence", {{"silent", true}});
  auto keepaliveTimeout = [&] {
    for (const auto& line : LinesWith(logs, "Reconnect attempt details")) {
      if (line["error"] == "Keepalive timeout") return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(keepaliveTimeout, 40s));
  EXPECT_TRUE(HasLine(logs, "SSH keepalive timed out after 15s", "warning"));
  // A time-out and a failed keepalive have separate messages, and only the first may appear.
  EXPECT_FALSE(HasLine(logs, "SSH keepalive failed", "error"));

  // The node has to answer again before a new session with it can last.
  standin.Control("POST", "nodes/1/silence", {{"silent", false}});
  ASSERT_TRUE(Eventually([&] { return !tunnel.Recorded(tunnel.reconnects).empty(); }, 40s));
  EXPECT_TRUE(Eventually([&] { return tunnel.cli->GetStatus().connected; }));
}

TEST_F(TunnelSlowTest, ANodeThatRefusesKeepalivesKeepsTheSession) {
  standin.Control("POST", "nodes/1/refuse-keepalives", {{"refuse", true}});
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("http", app.Address())));
  // The second keepalive on the same connection comes one tick after the first refusal.
  auto keepalives = [&] {
    auto tunnels = standin.State()["tunnels"];
    // back() needs a non-empty array, so no tunnel counts as 0 keepalives, and so does an entry
    // without the field.
    return tunnels.empty() ? 0 : tunnels.back().value("keepalives", 0);
  };
  ASSERT_TRUE(Eventually([&] { return keepalives() >= 2; }, 20s));
  // Still one connection, so both keepalives went over the first session and not over a
  // replacement.
  EXPECT_EQ(standin.Counter("ssh_connections"), 1);
  EXPECT_TRUE(tunnel.cli->GetStatus().connected);
  EXPECT_FALSE(HasLine(logs, "Reconnect attempt details"));
  EXPECT_FALSE(HasLine(logs, "SSH keepalive failed", "error"));
}

TEST_F(TunnelSlowTest, SetUpStepsThatGetNoAnswerEndTheSessionAndTheNextOneForwards) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;  // the start of the first session's error
  } cases[] = {
      {"forwarding request unanswered",
       [&] {
         standin.Control("POST", "connect/next", {{"stall_forward", true}});
       },
       "Failed to listen: SSH forward " + app.Address() + "-"},
      // What a pooled HTTP connection that died while the machine slept looks like.
      {"connect request unanswered",
       [&] {
         standin.Control("POST", "fail",
                         {{"path", "v1/connect"}, {"code", "BadGateway"}, {"delay_ms", 60000}});
       },
       "Failed to get connection settings: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    TunnelHarness t(standin);
    // The capture is shared by the cases, so lines are counted from here: the second case starts
    // at 1 and expects 2.
    const auto before = LinesWith(logs, "Reconnect attempt details").size();
    ASSERT_NO_FATAL_FAILURE(t.Connect(t.Options("http", app.Address())));
    auto details = LinesWith(logs, "Reconnect attempt details");
    ASSERT_EQ(details.size(), before + 1);
    const std::string error = details.back()["error"];
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_NE(error.find(c.name.starts_with("forwarding") ? "no answer from the node within 10s"
                                                          : "context deadline exceeded"),
              std::string::npos)
        << error;
    // Ends this client before the next case arranges its fault and counts lines, so a late session
    // can disturb neither.
    t.StopRun();
  }
}

TEST_F(TunnelSlowTest, ReconnectDelaysGrowWithQuickFailures) {
  // Five sessions in a row fail at once; the sixth connects.
  standin.Control("POST", "fail",
                  {{"path", "v1/connect"}, {"code", "InternalServerError"}, {"times", 5}});
  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("http", app.Address())));
  auto details = LinesWith(logs, "Reconnect attempt details", "debug");
  ASSERT_EQ(details.size(), 5u);
  // The upper bound doubles with each failure while the lower stays: 0.05 to 1.05 seconds for the
  // first delay, then up to 2.05, 4.05, 8.05 and 16.05.
  double range = 1.0;
  for (const auto& line : details) {
    std::string retry = line["retry_in"];
    ASSERT_TRUE(retry.ends_with("s")) << retry;
    const double seconds = std::stod(retry.substr(0, retry.size() - 1));
    EXPECT_GE(seconds, 0.05) << retry;
    EXPECT_LT(seconds, 0.05 + range) << retry;
    EXPECT_NE(line["error"].get<std::string>().find("Failed to get connection settings"),
              std::string::npos);
    range *= 2;
  }
  EXPECT_EQ(LinesWith(logs, "Attempting reconnect: 127.0.0.1:" + std::to_string(app.Port()), "info")
                .size(),
            5u);
}

TEST_F(TunnelSlowTest, RunReportsATimeoutAndStopEndsTheLoopBetweenSessions) {
  standin.Control("POST", "nodes/1/down");
  auto made = client::NewClient(tunnel.Options("http", app.Address()));
  ASSERT_TRUE(made);
  auto cli = *made;
  auto reports = cli->Run(util::Context::Background());
  // The limit is longer than the 30-second wait of Run, so the client's own time-out is reported
  // first.
  auto report = reports->Next(util::Context::WithTimeout(util::Context::Background(), 45s));
  ASSERT_TRUE(report);
  ASSERT_EQ(report->kind, client::RunReports::Kind::Error);
  EXPECT_TRUE(util::Is(*report->error, client::ErrTimedOut()));
  // The loop is between failed sessions now; stopping still ends it.
  cli->Stop();
  EXPECT_TRUE(reports->WaitDoneFor(20s));
  // The loop has ended, so Next needs no deadline here.
  EXPECT_EQ(reports->Next()->kind, client::RunReports::Kind::Done);

  standin.Control("POST", "nodes/1/up");
  // The same client is run a second time, which shows that Stop ends a run and not the client.
  auto again = cli->Run(util::Context::Background());
  auto connected = again->Next(util::Context::WithTimeout(util::Context::Background(), 30s));
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->kind, client::RunReports::Kind::Connected);
  cli->Stop();
  EXPECT_TRUE(again->WaitDoneFor(20s));
}

}  // namespace
}  // namespace vorn::testing
