#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/events.h"
#include "client/conn_stats.h"

namespace vorn::app {

// Watches the counters of running tunnels and tells the page what goes through them:
// about once a second for each tunnel whose figures changed, and nothing while nobody
// can see the window. No timer runs while the tunnels are quiet: a new connection or a
// local address that cannot be reached wakes the monitor, and it sleeps again once no
// tunnel has an open connection, a rate above zero or a change since the last tick.
class ActivityMonitor : public std::enable_shared_from_this<ActivityMonitor> {
 public:
  using Clock = std::chrono::steady_clock;
  // `Emit` queues one tunnel's figures (it is called under the monitor's lock, which keeps
  // them ahead of whatever follows an Unwatch); `Deliver` sends what was queued, with no
  // lock of the monitor held.
  using Emit = std::function<void(const TunnelActivity&)>;
  using Deliver = std::function<void()>;
  static constexpr std::chrono::milliseconds kTick{1000};
  // The rate is measured over this many ticks.
  static constexpr std::size_t kRateTicks = 3;

  static std::shared_ptr<ActivityMonitor> New(Emit emit, Deliver deliver = nullptr,
                                              std::chrono::milliseconds tick = kTick);
  ~ActivityMonitor();
  ActivityMonitor(const ActivityMonitor&) = delete;
  ActivityMonitor& operator=(const ActivityMonitor&) = delete;

  // Fresh counters for a tunnel's new run, in place of any it had.
  std::shared_ptr<client::ConnStats> Watch(std::int64_t tunnelID);
  // Forgets the tunnel if `stats` are still its counters; once this returns, nothing more
  // is sent about that run.
  void Unwatch(std::int64_t tunnelID, const std::shared_ptr<client::ConnStats>& stats);
  // Whether the window can be seen; hidden or minimised, nothing is measured or sent.
  void SetVisible(bool visible);
  // The figures now; zero for a tunnel that is not watched.
  TunnelActivity Get(std::int64_t tunnelID) const;
  // Ends the monitor's thread; nothing is sent afterwards.
  void Stop();

 private:
  struct Sample {
    Clock::time_point at;
    std::int64_t in = 0;
    std::int64_t out = 0;
  };
  struct Watched {
    std::shared_ptr<client::ConnStats> stats;
    std::deque<Sample> samples;  // oldest first, at most kRateTicks + 1
    double rateIn = 0;
    double rateOut = 0;
    TunnelActivity sent;  // what the page heard last
  };

  // One run's figures, measured at a tick: sent only while that run is still watched.
  struct Change {
    TunnelActivity figures;
    std::shared_ptr<client::ConnStats> stats;
  };

  ActivityMonitor(Emit emit, Deliver deliver, std::chrono::milliseconds tick);
  void run();
  void wake();
  // Counters may have moved while nothing was measured (the window was hidden): the
  // rates start over from the figures now. Otherwise nothing moved since the last
  // sample, which therefore also holds for `now`.
  void rebase(Clock::time_point now, bool countersMoved);
  // Measures every tunnel and collects those whose figures changed; true while any
  // tunnel is busy.
  bool tick(Clock::time_point now, std::vector<Change>& changed);
  void send(const std::vector<Change>& changed);
  static TunnelActivity Figures(std::int64_t id, const Watched& w);

  const Emit emit_;
  const Deliver deliver_;
  const std::chrono::milliseconds tick_;

  // Set by a new connection or a failed dial, cleared by each tick; only the first
  // activity after a tick takes the lock.
  std::atomic<bool> pending_{false};
  mutable std::mutex mu_;  // below
  std::condition_variable cv_;
  std::map<std::int64_t, Watched> watched_;
  bool visible_ = true;
  bool movedUnseen_ = false;
  bool stopping_ = false;
  std::thread thread_;

  // Held while changes are queued, and by Unwatch: no event about a run is queued after
  // it.
  std::mutex sendMu_;
};

}  // namespace vorn::app
