#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vorn::client {

// Delays between whole attempts: doubling from `initial` up to `maximum`, each drawn at
// random from the upper half of its range. Safe to use from several threads.
class SimpleBackOff {
 public:
  SimpleBackOff(std::chrono::nanoseconds initial, std::chrono::nanoseconds maximum)
      : initial_(initial), maximum_(maximum) {}

  // A delay in [d/2, d] with d = min(initial x 2^attempt, maximum); counts the attempt.
  std::chrono::nanoseconds Backoff();
  void Reset() { attempt_.store(0); }
  std::uint32_t Attempt() const { return attempt_.load(); }

 private:
  std::chrono::nanoseconds initial_;
  std::chrono::nanoseconds maximum_;
  std::atomic<std::uint32_t> attempt_{0};
};

inline SimpleBackOff NewSimpleBackOff(std::chrono::nanoseconds initial,
                                      std::chrono::nanoseconds maximum) {
  return SimpleBackOff(initial, maximum);
}

}  // namespace vorn::client
