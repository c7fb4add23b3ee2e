// Tunnels told about the network by the real watcher: a way out that goes and comes
// back (in a network namespace of the binary's own), and a resume from sleep announced
// by a stand-in logind on a private bus.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "client/client.h"
#include "client/follow_network.h"
#include "client/tunnel_harness.h"
#include "net/network_watcher.h"
#include "support/net_namespace.h"
#include "support/private_bus.h"
#include "util/log.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoBus = "unix:path=/nonexistent/vorn-test-bus";

class TunnelNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin.Running()); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "client log:\n" << logs.All();
  }

  // Log lines whose text begins with `prefix`.
  int Lines(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : logs.Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "").rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }

  std::string RoundTrip(int port, const std::string& text) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return "<no connection>";
    SendAll(fd, text);
    std::string got = RecvAtLeast(fd, text.size());
    ::close(fd);
    return got;
  }

  bool Reconnected() { return !tunnel.Recorded(tunnel.reconnects).empty(); }

  // The way out of the namespace: a link with a carrier, an address and a default route.
  // The service and the local application answer on 127.0.0.1, inside the namespace too.
  void MakeAWayOut() {
    ASSERT_EQ(Sh("ip link add vt0 type veth peer name vt1 && ip link set vt1 up && "
                 "ip link set vt0 up && ip addr add 10.77.0.2/24 dev vt0 && "
                 "ip route add default via 10.77.0.1 dev vt0"),
              0);
  }

  LogCapture logs{log::Level::Debug};
  StandinProcess standin{{"--api-key", kApiKey}};
  TunnelHarness tunnel{standin};
  LocalServer app{LocalServer::Echo()};
};

TEST_F(TunnelNetworkTest, AWayOutThatGoesAndComesBackCostsNoAttemptsAndForwardsAgain) {
  VORN_REQUIRE_NET_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(MakeAWayOut());
  auto started = net::NetworkWatcher::Start({.busAddress = kNoBus});
  ASSERT_TRUE(started) << started.error().Text();
  auto watcher = *started;
  ASSERT_TRUE(Eventually([&] { return watcher->HasDefaultRoute(); }));

  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("http", app.Address())));
  auto following = client::FollowNetwork(*watcher, tunnel.cli);
  const int port = tunnel.PublicPort();
  ASSERT_EQ(RoundTrip(port, "before"), "before");

  // The network goes: the default route, and the address the service is reached at.
  ASSERT_EQ(Sh("ip route del default && ip addr del 127.0.0.1/8 dev lo"), 0);
  ASSERT_TRUE(Eventually([&] { return Lines("Waiting for the network") > 0; }, 30s));
  // The session was found dead by the check the change asked for, not by the regular
  // keepalive.
  EXPECT_TRUE(HasLine(logs, "SSH keepalive timed out after 3s", "warning"));
  const int attempts = Lines("Attempting reconnect: ");
  // Time for several paced attempts, had the loop kept trying without a way out.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Lines("Attempting reconnect: "), attempts);
  EXPECT_EQ(Lines("Connection lost, reconnecting"), 1);
  EXPECT_EQ(Lines("Waiting for the network"), 1);

  const auto back = std::chrono::steady_clock::now();
  ASSERT_EQ(Sh("ip addr add 127.0.0.1/8 dev lo && ip route add default via 10.77.0.1 dev vt0"), 0);
  ASSERT_TRUE(Eventually([&] { return Reconnected(); }, 30s));
  // The restore is announced as soon as the SSH connection is up; the node carries
  // visitors a moment later, once it has answered the forwarding request.
  EXPECT_TRUE(Eventually([&] { return RoundTrip(port, "after") == "after"; }, 10s));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back)
          .count();
  EXPECT_EQ(Lines("Attempting reconnect: "), attempts + 1);
  std::cout << "[ figure ] network back to forwarding again: " << ms << " ms\n";
}

TEST_F(TunnelNetworkTest, AResumeFromSleepMakesTheSessionCheckItselfAtOnce) {
  // Outside a namespace of its own the test runs on the machine's network.
  if (NetNamespaceProblem().empty()) {
    ASSERT_NO_FATAL_FAILURE(MakeAWayOut());
  }
  PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
  Login1StandIn logind(bus.Address());
  auto started = net::NetworkWatcher::Start({.busAddress = bus.Address()});
  ASSERT_TRUE(started) << started.error().Text();
  auto watcher = *started;
  ASSERT_TRUE(watcher->WatchesSleep());
  ASSERT_TRUE(Eventually([&] { return watcher->HasDefaultRoute(); }));

  ASSERT_NO_FATAL_FAILURE(tunnel.Connect(tunnel.Options("http", app.Address())));
  auto following = client::FollowNetwork(*watcher, tunnel.cli);
  // The path to the node died in the sleep: only a keepalive can tell, and the regular
  // one would take up to 20 s.
  standin.Control("POST", "nodes/1/silence", {{"silent", true}});
  logind.PrepareForSleep(false);
  ASSERT_TRUE(Eventually([&] { return Reconnected(); }, 30s));
  EXPECT_TRUE(HasLine(logs, "SSH keepalive timed out after 3s", "warning"));
  EXPECT_FALSE(HasLine(logs, "SSH keepalive timed out after 15s", "warning"));
  // Reconnected at once, without the pause of a failed session.
  auto details = LinesWith(logs, "Reconnect attempt details", "debug");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0]["retry_in"], "0s");

  standin.Control("POST", "nodes/1/silence", {{"silent", false}});
  EXPECT_EQ(RoundTrip(tunnel.PublicPort(), "awake"), "awake");
}

}  // namespace
}  // namespace vorn::testing
