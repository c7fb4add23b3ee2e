/*
 * Lets threads sleep until a deadline, news, a default route or the end of a context. `AddNews`
 * and `SetRoute` change the state under the mutex, then wake the waiters; `Pause` and `AwaitRoute`
 * both sleep in `WaitUntil`, with their own predicate and deadline. Reading `News` early and
 * passing that count to `Pause` keeps news that arrives in between from being missed.
 */
#include "client/reconnect_gate.h"

namespace vorn::client {

std::uint64_t ReconnectGate::News() const {
  std::lock_guard g(mu_);
  return news_;
}

void ReconnectGate::AddNews() {
  {
    std::lock_guard g(mu_);
    ++news_;
  }
  cv_.notify_all();
}

void ReconnectGate::SetRoute(bool hasDefaultRoute) {
  {
    std::lock_guard g(mu_);
    if (route_ == hasDefaultRoute) return;
    route_ = hasDefaultRoute;
    if (hasDefaultRoute) ++news_;
  }
  cv_.notify_all();
}

bool ReconnectGate::HasRoute() const {
  std::lock_guard g(mu_);
  return route_;
}

template <class Pred>
bool ReconnectGate::WaitUntil(const util::ContextPtr& ctx,
                              std::chrono::steady_clock::time_point deadline, Pred ready) {
  // The context's callback may still run after it is removed: it holds the gate.
  auto self = shared_from_this();
  // A waiter holds `mu_` from testing its predicate until it sleeps, so taking the mutex once
  // before notifying keeps the wake-up from falling into that gap.
  const auto id = ctx->OnDone([self] {
    { std::lock_guard g(self->mu_); }
    self->cv_.notify_all();
  });
  bool result = false;
  {
    std::unique_lock g(mu_);
    auto done = [&] { return ctx->Done() || ready(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(g, done);
      result = true;
    } else {
      result = cv_.wait_until(g, deadline, done);
    }
  }
  ctx->RemoveOnDone(id);
  return result;
}

ReconnectGate::Outcome ReconnectGate::Pause(const util::ContextPtr& ctx,
                                            std::chrono::nanoseconds delay, std::uint64_t seen) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  // With `seen` at 3 and `news_` already at 4 this returns without sleeping.
  WaitUntil(ctx, deadline, [&] { return news_ != seen; });
  if (ctx->Done()) return Outcome::Ended;
  std::lock_guard g(mu_);
  return news_ != seen ? Outcome::News : Outcome::Elapsed;
}

bool ReconnectGate::AwaitRoute(const util::ContextPtr& ctx) {
  WaitUntil(ctx, std::chrono::steady_clock::time_point::max(), [&] { return route_; });
  return !ctx->Done();
}

}  // namespace vorn::client
