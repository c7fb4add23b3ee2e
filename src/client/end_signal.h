#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <vector>

#include "ssh/async.h"

namespace vorn::client {

// Raised once on its executor; every coroutine waiting for it wakes. A waiter whose
// own operation is cancelled (lost a race with `||`) returns as well.
class EndSignal {
 public:
  explicit EndSignal(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}

  void Raise() {
    raised_ = true;
    timer_.cancel();
    auto watched = std::move(watched_);
    watched_.clear();
    for (auto& entry : watched) {
      if (auto target = entry.target.lock()) entry.stop(target.get());
    }
  }

  // Calls `target->Stop()` once the signal is raised (at once if it was), unless the
  // target is gone by then. A forwarded connection is ended this way, while it dials
  // and while it is copied, rather than by a coroutine that waits for the signal as
  // long as the connection lives.
  template <class T>
  void StopOnRaise(const std::shared_ptr<T>& target) {
    if (raised_) {
      target->Stop();
      return;
    }
    if (watched_.size() == watched_.capacity()) {
      std::erase_if(watched_, [](const Watched& entry) { return entry.target.expired(); });
    }
    watched_.push_back({target, [](void* p) { static_cast<T*>(p)->Stop(); }});
  }
  bool Raised() const { return raised_; }

  asio::awaitable<void> Wait() {
    while (!raised_) {
      co_await timer_.async_wait(ssh::kNoThrow);
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

 private:
  asio::steady_timer timer_;
  bool raised_ = false;
  struct Watched {
    std::weak_ptr<void> target;
    void (*stop)(void*);
  };
  std::vector<Watched> watched_;
};

}  // namespace vorn::client
