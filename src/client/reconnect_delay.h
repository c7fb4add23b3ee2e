#pragma once

#include <chrono>

#include "client/random.h"

namespace vorn::client {

// The pause between two sessions of the reconnect loop: 50 ms plus a random part whose
// range R starts at 1 s and doubles after each attempt while it is below 15 s (so it
// runs 1, 2, 4, 8, 16 s and stays at 16 s). A session that held for 30 s or more puts R
// back to 1 s: only quick failures in a row back off.
class ReconnectDelay {
 public:
  static constexpr std::chrono::nanoseconds kBase = std::chrono::milliseconds(50);
  static constexpr std::chrono::nanoseconds kStartRange = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds kGrowBelow = std::chrono::seconds(15);
  static constexpr std::chrono::nanoseconds kStableSession = std::chrono::seconds(30);

  // Called when a session ends, with how long it lasted.
  void SessionEnded(std::chrono::nanoseconds lasted) {
    if (lasted >= kStableSession) range_ = kStartRange;
  }
  // The network came back or changed: the next failure backs off as if it were the
  // first.
  void Reset() { range_ = kStartRange; }
  // The next pause, in [50 ms, 50 ms + R).
  std::chrono::nanoseconds Next() const { return kBase + RandomDuration(range_); }
  // Called once the pause has passed and the next attempt starts.
  void Grow() {
    if (range_ < kGrowBelow) range_ *= 2;
  }
  std::chrono::nanoseconds Range() const { return range_; }

 private:
  std::chrono::nanoseconds range_ = kStartRange;
};

}  // namespace vorn::client
