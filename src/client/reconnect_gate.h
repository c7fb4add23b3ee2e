#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "util/context.h"

namespace vorn::client {

// Where the reconnect loop (and whoever restarts whole runs) waits between attempts.
// Besides its pause it hears the network watcher: news (the network changed, the
// machine woke up) ends a pause at once, and while there is no default route nobody
// spends an attempt. Thread-safe; made with std::make_shared.
class ReconnectGate : public std::enable_shared_from_this<ReconnectGate> {
 public:
  enum class Outcome { Elapsed, News, Ended };

  // Counts the news so far; a waiter compares it with what it had seen.
  std::uint64_t News() const;
  // The network changed or the machine woke up.
  void AddNews();
  // A default route that comes back is news; one that goes away is only noted.
  void SetRoute(bool hasDefaultRoute);
  bool HasRoute() const;

  // Waits for `delay`, for news after `seen`, or for the end of `ctx`.
  Outcome Pause(const util::ContextPtr& ctx, std::chrono::nanoseconds delay, std::uint64_t seen);
  // Waits while there is no default route: true once there is one, false when `ctx`
  // ended first.
  bool AwaitRoute(const util::ContextPtr& ctx);

 private:
  template <class Pred>
  bool WaitUntil(const util::ContextPtr& ctx, std::chrono::steady_clock::time_point deadline,
                 Pred ready);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t news_ = 0;
  bool route_ = true;
};

}  // namespace vorn::client
