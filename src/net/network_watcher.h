#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/error.h"

namespace vorn::net {

// Tells the tunnels when the way out may have changed under them: the machine's links,
// addresses or routes changed (rtnetlink), or it woke from sleep (logind's
// PrepareForSleep(false) on the system bus, where there is one, also after that bus has
// been restarted). One watcher serves the whole program; its callbacks run on its own
// thread and must return quickly.
class NetworkWatcher {
 public:
  enum class Event { NetworkChanged, Resumed };
  // `hasDefaultRoute` is the state right after the event.
  using Callback = std::function<void(Event event, bool hasDefaultRoute)>;

  struct Options {
    // The bus whose logind announces sleep; empty: the system bus.
    std::string busAddress;
    // A bus that cannot be reached or goes away (restarted, say) is tried again after
    // this pause, doubled after every failure up to the limit.
    std::chrono::milliseconds busRetryFirst{500};
    std::chrono::milliseconds busRetryLimit{30'000};
    // A burst of kernel messages is reported once, after this long without another one
    // (and at the latest after kDebounceLimit).
    std::chrono::milliseconds debounce{100};
  };
  static constexpr std::chrono::milliseconds kDebounceLimit{1000};

  // Ends a subscription when it goes away. Once `Reset` or the destructor has returned,
  // the callback does not run any more; neither may be called from inside the callback.
  class Subscription {
   public:
    Subscription() = default;
    ~Subscription() { Reset(); }
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    void Reset();

   private:
    friend class NetworkWatcher;
    struct Entry;
    std::shared_ptr<Entry> entry_;
  };

  // Reads the current state and starts watching. Fails only when the kernel's route
  // messages cannot be had; a missing system bus just means no resume events.
  static util::Result<std::shared_ptr<NetworkWatcher>> Start(Options options);
  static util::Result<std::shared_ptr<NetworkWatcher>> Start() { return Start(Options{}); }

  ~NetworkWatcher();
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

  bool HasDefaultRoute() const;
  // Whether sleep and resume are watched now (the bus let us in and took the
  // subscription to logind's signal).
  bool WatchesSleep() const;

  [[nodiscard]] Subscription Subscribe(Callback callback);

 private:
  struct Impl;
  explicit NetworkWatcher(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn::net
