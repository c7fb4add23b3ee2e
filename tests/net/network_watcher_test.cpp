// The network watcher against the real kernel (links, addresses and routes in a network
// namespace of the test binary's own) and a private bus with a stand-in for logind.
#include "net/network_watcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;
using Event = net::NetworkWatcher::Event;

constexpr const char* kNoBus = "unix:path=/nonexistent/vorn-test-bus";

// Every event of one subscription, in order.
class Recorder {
 public:
  struct Seen {
    Event event;
    bool hasDefaultRoute;
  };

  explicit Recorder(net::NetworkWatcher& watcher)
      : subscription_(watcher.Subscribe([this](Event e, bool route) {
          std::lock_guard g(mu_);
          seen_.push_back({e, route});
          cv_.notify_all();
        })) {}

  // The first event at or after `index` that `match` accepts; nullopt when none came
  // within 20 s.
  template <class Match>
  std::optional<Seen> Find(std::size_t index, Match match) {
    std::unique_lock g(mu_);
    std::optional<Seen> found;
    cv_.wait_for(g, 20s, [&] {
      for (std::size_t i = index; i < seen_.size() && !found; ++i) {
        if (match(seen_[i])) found = seen_[i];
      }
      return found.has_value();
    });
    return found;
  }
  std::size_t Count() {
    std::lock_guard g(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  net::NetworkWatcher::Subscription subscription_;
};

template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t CountLines(const LogCapture& logs, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& line : logs.Lines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "").rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

TEST(NetworkWatcherTest, SeesAddressesLinksAndTheDefaultRouteComeAndGo) {
  VORN_REQUIRE_NET_NAMESPACE();
  // A link whose far end is up too, so that it has a carrier: the "gateway" 10.77.0.1
  // lies behind it.
  ASSERT_EQ(Sh("ip link add vw0 type veth peer name vw1 && ip link set vw1 up && "
               "ip link set vw0 up && ip addr add 10.77.0.2/24 dev vw0"),
            0);
  ASSERT_EQ(Sh("ip route add default via 10.77.0.1 dev vw0"), 0);

  auto started = net::NetworkWatcher::Start({.busAddress = kNoBus});
  ASSERT_TRUE(started) << started.error().Text();
  auto watcher = *started;
  {
    // The carrier of a new link comes a moment after it is set up.
    Recorder settle(*watcher);
    if (!watcher->HasDefaultRoute()) {
      ASSERT_TRUE(settle.Find(0, [](const Recorder::Seen& s) { return s.hasDefaultRoute; }));
    }
  }
  LogCapture logs(log::Level::Info);

  struct Step {
    const char* what;
    const char* command;
    bool hasDefaultRoute;
  } const steps[] = {
      {"default route removed", "ip route del default", false},
      {"default route back", "ip route add default via 10.77.0.1 dev vw0", true},
      {"address on another link", "ip addr add 10.78.0.2/24 dev vw1", true},
      // The gateway's subnet goes with the address, and the default route with it.
      {"address removed", "ip addr del 10.77.0.2/24 dev vw0", false},
      {"address back", "ip addr add 10.77.0.2/24 dev vw0", false},
      {"route back", "ip route add default via 10.77.0.1 dev vw0", true},
      {"link down", "ip link set vw0 down", false},
      {"link up, route set again", "ip link set vw0 up && ip route replace default via 10.77.0.1",
       true},
  };
  Recorder events(*watcher);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::size_t before = events.Count();
    ASSERT_EQ(Sh(step.command), 0) << step.command;
    auto seen = events.Find(before, [&](const Recorder::Seen& s) {
      return s.event == Event::NetworkChanged && s.hasDefaultRoute == step.hasDefaultRoute;
    });
    ASSERT_TRUE(seen) << "no change with the expected route state reported";
    EXPECT_EQ(watcher->HasDefaultRoute(), step.hasDefaultRoute);
  }
  // Each reported change is one log line, and a burst of kernel messages (a link going
  // down takes its routes along) is one change, not one per message.
  EXPECT_EQ(CountLines(logs, "Network changed: "), events.Count());
  EXPECT_LE(events.Count(), 2 * std::size(steps));
}

TEST(NetworkWatcherTest, ReportsResumeAnnouncedByLogindOnly) {
  PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
  Login1StandIn logind(bus.Address());
  Login1StandIn impostor(bus.Address(), /*ownName=*/false);

  LogCapture logs(log::Level::Info);
  auto started = net::NetworkWatcher::Start({.busAddress = bus.Address()});
  ASSERT_TRUE(started) << started.error().Text();
  auto watcher = *started;
  ASSERT_TRUE(watcher->WatchesSleep());
  Recorder events(*watcher);

  // Going to sleep is not news, and the same signal from anyone but logind is ignored.
  logind.PrepareForSleep(true);
  impostor.PrepareForSleep(false);
  impostor.Sync();
  logind.PrepareForSleep(false);
  auto seen = events.Find(0, [](const Recorder::Seen& s) { return s.event == Event::Resumed; });
  ASSERT_TRUE(seen) << "the resume was not reported";
  EXPECT_EQ(events.Count(), 1u);
  EXPECT_EQ(CountLines(logs, "Resumed from sleep"), 1u);
}

TEST(NetworkWatcherTest, WithoutABusThereAreNoResumeEventsAndNoComplaints) {
  LogCapture logs(log::Level::Info);
  auto started = net::NetworkWatcher::Start({.busAddress = kNoBus});
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_FALSE((*started)->WatchesSleep());
  for (const auto& line : logs.Lines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_EQ(j.value("level", ""), "info") << line;
  }
}

TEST(NetworkWatcherTest, HearsResumeAgainFromARestartedBus) {
  constexpr auto kFirstPause = 50ms;
  const struct {
    const char* name;
    bool busAtStart;
    // Failed attempts to wait for before the bus is back.
    std::size_t failuresWhileDown;
  } cases[] = {
      {"killed and started again at once", true, 0},
      {"killed, back after several failed attempts", true, 4},
      {"none at start, one comes later", false, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PrivateBus bus;
    ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
    if (!tc.busAtStart) bus.Kill();
    LogCapture logs(log::Level::Trace);
    auto started = net::NetworkWatcher::Start(
        {.busAddress = bus.Address(), .busRetryFirst = kFirstPause, .busRetryLimit = 400ms});
    ASSERT_TRUE(started) << started.error().Text();
    auto watcher = *started;
    ASSERT_EQ(watcher->WatchesSleep(), tc.busAtStart);
    if (tc.busAtStart) {
      bus.Kill();
      ASSERT_TRUE(Eventually([&] { return !watcher->WatchesSleep(); })) << "the loss went unseen";
    }
    const auto down = std::chrono::steady_clock::now();
    auto failures = [&] {
      return CountLines(logs, "Sleep and resume are not watched") +
             CountLines(logs, "Sleep and resume are still not watched");
    };
    ASSERT_TRUE(Eventually([&] { return failures() >= tc.failuresWhileDown; }));
    ASSERT_TRUE(bus.Start());
    ASSERT_TRUE(Eventually([&] { return watcher->WatchesSleep(); })) << "never reconnected";
    // Waits between attempts: a busy loop would make thousands.
    EXPECT_LE(failures(), 2 + (std::chrono::steady_clock::now() - down) / kFirstPause);

    Login1StandIn logind(bus.Address());
    Recorder events(*watcher);
    logind.PrepareForSleep(false);
    EXPECT_TRUE(events.Find(0, [](const Recorder::Seen& s) { return s.event == Event::Resumed; }))
        << "the resume after the restart was not reported";
    for (const auto& line : logs.Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_NE(j.value("level", ""), "warning") << line;
    }
  }
}

TEST(NetworkWatcherTest, ABusThatIsNotThereOrNeverLetsUsInDoesNotHoldUpItsEnd) {
  // The kernel completes the connection to a listening socket; nobody ever answers on it.
  TempDir dir;
  const std::string path = dir.Path() + "/bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  const struct {
    const char* name;
    std::string address;
  } cases[] = {
      {"a bus that never lets us in", "unix:path=" + path},
      {"no bus, waiting long before the next attempt", kNoBus},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto started = net::NetworkWatcher::Start(
        {.busAddress = tc.address, .busRetryFirst = 1h, .busRetryLimit = 1h});
    ASSERT_TRUE(started) << started.error().Text();
    EXPECT_FALSE((*started)->WatchesSleep());
    const auto ending = std::chrono::steady_clock::now();
    started->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 10s);  // hang detector only
  }
  ::close(listener);
}

TEST(NetworkWatcherTest, AnEndedSubscriptionHearsNothingMore) {
  VORN_REQUIRE_NET_NAMESPACE();
  auto started = net::NetworkWatcher::Start({.busAddress = kNoBus});
  ASSERT_TRUE(started) << started.error().Text();
  auto watcher = *started;
  std::atomic<int> ended{0};
  auto subscription = watcher->Subscribe([&](Event, bool) { ended.fetch_add(1); });
  subscription.Reset();
  Recorder events(*watcher);
  ASSERT_EQ(Sh("ip addr add 10.79.0.1/32 dev lo"), 0);
  ASSERT_TRUE(events.Find(0, [](const Recorder::Seen&) { return true; }));
  EXPECT_EQ(ended.load(), 0);
}

}  // namespace
}  // namespace vorn::testing
