#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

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
};

}  // namespace vorn::client
