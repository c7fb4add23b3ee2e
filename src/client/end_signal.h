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
    for (auto& weak : watched_) {
      if (auto queue = weak.lock()) queue->Close(ssh::ErrClosed());
    }
    watched_.clear();
  }

  // Closes `queue` once the signal is raised (at once if it was). A waiter that lives
  // as long as a forwarded connection waits on its queue alone this way, instead of
  // racing the queue against Wait, which keeps two more coroutines per connection.
  void CloseOnRaise(const std::shared_ptr<ssh::Queue<int>>& queue) {
    if (raised_) {
      queue->Close(ssh::ErrClosed());
      return;
    }
    if (watched_.size() == watched_.capacity()) {
      std::erase_if(watched_, [](const auto& weak) { return weak.expired(); });
    }
    watched_.push_back(queue);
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
  std::vector<std::weak_ptr<ssh::Queue<int>>> watched_;
};

}  // namespace vorn::client
