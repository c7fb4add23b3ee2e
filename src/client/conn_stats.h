#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace vorn::client {

// Counters of forwarded connections, shared by every session of a client and by
// whoever reads them. The counters change only by relaxed atomic adds: they order
// nothing else, and the forwarding path pays for them on every write.
struct ConnStats {
  std::atomic<std::int64_t> Active{0};  // being copied now
  std::atomic<std::int64_t> Total{0};   // reached the local application
  std::atomic<std::int64_t> In{0};      // bytes written to the local application
  std::atomic<std::int64_t> Out{0};     // bytes sent back towards the visitor

  static void Add(std::atomic<std::int64_t>& counter, std::int64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }

  // Runs when a connection opens or the local address cannot be reached: once per
  // connection, never per write. Set before the client runs and not changed after.
  std::function<void()> OnActivity;

  // The last failure to reach the local address, until the next connection reaches it.
  struct LocalFailure {
    std::string text;
    std::int64_t at = 0;  // seconds since the Unix epoch
  };
  void LocalDialFailed(std::string text);
  // Cheap while nothing has failed: one relaxed load.
  void LocalDialSucceeded() {
    if (hasLocalFailure_.load(std::memory_order_relaxed)) clearLocalFailure();
  }
  std::optional<LocalFailure> LastLocalFailure() const;

 private:
  void clearLocalFailure();

  std::atomic<bool> hasLocalFailure_{false};
  mutable std::mutex mu_;
  std::optional<LocalFailure> localFailure_;
};

}  // namespace vorn::client
