#include "session/reuse_token_source.h"

#include <condition_variable>
#include <set>

namespace vorn::session {

// One refresh and whoever waits for it.
struct ReuseTokenSource::Flight {
  // Tokens refused while this refresh ran (guarded by the source's mu_).
  std::set<std::string> refused;

  std::mutex mu;
  std::condition_variable cv;
  bool over = false;
  // Set when the refresh is over with a result everyone may take; unset when it is over
  // without one (the leader was cancelled, or the token it got was refused meanwhile).
  std::optional<util::Result<api::OAuthToken>> result;
};

bool ReuseTokenSource::Valid(const api::OAuthToken& token) const {
  if (token.AccessToken.empty()) return false;
  if (!token.Expiry) return true;
  return std::chrono::system_clock::now() < *token.Expiry - margin_;
}

util::Result<api::OAuthToken> ReuseTokenSource::Token(const util::ContextPtr& ctx) {
  while (true) {
    std::shared_ptr<Flight> flight;
    bool leads = false;
    {
      std::lock_guard lock(mu_);
      if (cached_ && Valid(*cached_)) return *cached_;
      if (ctx && ctx->Done()) return util::Fail(*ctx->Err());
      if (!flight_) {
        flight_ = std::make_shared<Flight>();
        leads = true;
      }
      flight = flight_;
    }
    auto outcome = leads ? lead(flight, ctx) : wait(flight, ctx);
    if (outcome) return std::move(*outcome);
  }
}

std::optional<util::Result<api::OAuthToken>> ReuseTokenSource::lead(
    const std::shared_ptr<Flight>& flight, const util::ContextPtr& ctx) {
  auto fresh = refresher_->Token(ctx);
  // A leader that was called off learnt nothing about the session.
  bool shared = fresh || !(ctx && ctx->Done());
  {
    std::lock_guard lock(mu_);
    if (flight_ == flight) flight_.reset();
    if (fresh && flight->refused.contains(fresh->AccessToken)) {
      shared = false;
    } else if (fresh) {
      cached_ = *fresh;
    }
    std::lock_guard outcome(flight->mu);
    flight->over = true;
    if (shared) flight->result = fresh;
  }
  flight->cv.notify_all();
  if (shared || !fresh) return fresh;
  return std::nullopt;
}

std::optional<util::Result<api::OAuthToken>> ReuseTokenSource::wait(
    const std::shared_ptr<Flight>& flight, const util::ContextPtr& ctx) {
  util::Context::CallbackId registration = 0;
  if (ctx) {
    // Locking before the notify keeps the wake-up from falling between the waiter's
    // check and its sleep.
    registration = ctx->OnDone([flight] {
      { std::lock_guard lock(flight->mu); }
      flight->cv.notify_all();
    });
  }
  bool over = false;
  std::optional<util::Result<api::OAuthToken>> result;
  {
    std::unique_lock lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->over || (ctx && ctx->Done()); });
    over = flight->over;
    result = flight->result;
  }
  if (ctx) ctx->RemoveOnDone(registration);
  if (over) return result;
  return util::Result<api::OAuthToken>(util::Fail(*ctx->Err()));
}

void ReuseTokenSource::Forget(const std::string& refused) {
  std::lock_guard lock(mu_);
  cached_.reset();
  if (flight_ && !refused.empty()) flight_->refused.insert(refused);
}

}  // namespace vorn::session
