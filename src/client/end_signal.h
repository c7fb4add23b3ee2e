#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <vector>

#include "ssh/async.h"
#include "ssh/splice.h"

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
    for (auto& weak : watched_) {
      if (auto splice = weak.lock()) splice->Stop();
    }
    watched_.clear();
  }

  // Stops `splice` once the signal is raised (at once if it was). A forwarded
  // connection is ended this way rather than by a coroutine that waits for the signal
  // as long as the connection lives.
  void StopOnRaise(const std::shared_ptr<ssh::Splice>& splice) {
    if (raised_) {
      splice->Stop();
      return;
    }
    if (watched_.size() == watched_.capacity()) {
      std::erase_if(watched_, [](const auto& weak) { return weak.expired(); });
    }
    watched_.push_back(splice);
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
  std::vector<std::weak_ptr<ssh::Splice>> watched_;
};

}  // namespace vorn::client
