/*
 * Keeps the latest local dial failure, its text and time, under a mutex, with an atomic flag
 * beside it that says whether one is stored, so that a successful dial can skip the lock.
 */
#include "client/conn_stats.h"

#include <chrono>

namespace vorn::client {

void ConnStats::LocalDialFailed(std::string text) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  {
    std::lock_guard lock(mu_);
    localFailure_ = LocalFailure{std::move(text),
                                 std::chrono::duration_cast<std::chrono::seconds>(now).count()};
    hasLocalFailure_.store(true, std::memory_order_relaxed);
  }
  // Called with the lock released, so a callback may read LastLocalFailure without deadlocking on
  // mu_.
  if (OnActivity) OnActivity();
}

void ConnStats::clearLocalFailure() {
  {
    std::lock_guard lock(mu_);
    // Two connections can both see the flag set; the later one finds nothing here and skips the
    // callback.
    if (!localFailure_) return;
    localFailure_.reset();
    hasLocalFailure_.store(false, std::memory_order_relaxed);
  }
  if (OnActivity) OnActivity();
}

std::optional<ConnStats::LocalFailure> ConnStats::LastLocalFailure() const {
  std::lock_guard lock(mu_);
  return localFailure_;
}

}  // namespace vorn::client
