#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "util/error.h"

namespace vorn::util {

// Error values a context reports once it is done.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// Cancellation that threads and coroutines can both wait on. A child ends when its
// parent ends; a deadline ends it by itself. Thread-safe.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  static std::shared_ptr<Context> Background();
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
  static std::shared_ptr<Context> WithTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout);
  static std::shared_ptr<Context> WithDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel() { Finish(ErrCanceled()); }
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until done or until `timeout` passed; true when done.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already has).
  // The callback must not call back into this context's registration functions.
  CallbackId OnDone(std::function<void()> fn);
  void RemoveOnDone(CallbackId id);

 private:
  friend struct DeadlineTimer;
  Context() = default;
  void Finish(const Error& reason);
  void StartTimer();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  std::map<CallbackId, std::function<void()>> callbacks_;
  CallbackId nextId_ = 1;
  std::weak_ptr<Context> parent_;
  CallbackId parentRegistration_ = 0;
  std::shared_ptr<struct DeadlineTimer> timer_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace vorn::util
