#pragma once

// Small coroutine building blocks for one executor: a wake-up signal and a queue.
// Neither is thread-safe; both belong to the executor that runs the connection.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "ssh/errors.h"
#include "ssh/fifo.h"
#include "util/error.h"

namespace vorn::ssh {

// g++ 12 miscompiles `co_await` inside an if or while condition (the frame is
// resumed in a corrupt state); await into a variable first, then test it.

// Completion token for awaiting without exceptions: results come back as a tuple.
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Wakes every coroutine waiting on it. Waiters re-check their condition after a
// wake-up, so a notification with nobody waiting is simply lost.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}

  void NotifyAll() { timer_.cancel(); }

  // Calls `wake` once, at the next NotifyAll (or when the notifier goes away): a wait
  // that costs one small handler instead of a suspended coroutine.
  template <class F>
  void OnNotify(F wake) {
    timer_.async_wait([wake = std::move(wake)](const asio::error_code&) mutable { wake(); });
  }

  // False when the waiting coroutine itself was cancelled (asio cancellation).
  asio::awaitable<bool> Wait() {
    co_await timer_.async_wait(kNoThrow);
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }

 private:
  asio::steady_timer timer_;
};

// An unbounded-by-type FIFO whose producer never waits; the owner caps its length
// where an outside peer fills it. Pop fails with the close reason once closed and
// drained, or with ErrCanceled when the awaiting operation is cancelled.
template <class T>
class Queue {
 public:
  explicit Queue(const asio::any_io_executor& ex) : notifier_(ex), reason_(ErrClosed()) {}

  bool Push(T item) {
    if (closed_) return false;
    items_.push_back(std::move(item));
    notifier_.NotifyAll();
    return true;
  }
  void Close(const util::Error& reason) {
    if (closed_) return;
    closed_ = true;
    reason_ = reason;
    notifier_.NotifyAll();
  }
  bool Closed() const { return closed_; }
  std::size_t Size() const { return items_.size(); }
  Fifo<T> Drain() { return std::exchange(items_, {}); }

  std::optional<T> TryPop() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  asio::awaitable<util::Result<T>> Pop() {
    while (true) {
      if (auto item = TryPop()) co_return std::move(*item);
      if (closed_) co_return util::Fail(reason_);
      const bool woke = co_await notifier_.Wait();
      if (!woke) co_return util::Fail(ErrCanceled());
    }
  }

 private:
  Fifo<T> items_;
  Notifier notifier_;
  bool closed_ = false;
  util::Error reason_;
};

}  // namespace vorn::ssh
