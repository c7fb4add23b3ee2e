#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/token_source.h"

namespace vorn::session {

// Hands out one cached token while it is good for more than `margin`, and asks
// `refresher` for a new one otherwise. A token without an expiry never goes stale.
//
// At most one refresh runs at a time, and it runs without any lock held. The caller
// that finds the token stale leads it with its own context; callers that arrive while
// it runs wait for it or for their own context, whichever ends first, and take its
// result, failures included. A refresh that ended because its leader's context did is
// no answer for anyone else: waiters whose context is still live start the next one.
class ReuseTokenSource : public api::TokenSource {
 public:
  ReuseTokenSource(std::optional<api::OAuthToken> cached,
                   std::shared_ptr<api::TokenSource> refresher, std::chrono::nanoseconds margin)
      : cached_(std::move(cached)), refresher_(std::move(refresher)), margin_(margin) {}

  util::Result<api::OAuthToken> Token(const util::ContextPtr& ctx) override;

  // Drops the cached token, so the next Token refreshes. Never waits for a refresh: one
  // that is running and comes back with `refused` hands that token to nobody, and its
  // callers refresh again.
  void Forget(const std::string& refused);

 private:
  struct Flight;

  bool Valid(const api::OAuthToken& token) const;
  // One attempt: a result to return, or nullopt when the caller must try again.
  std::optional<util::Result<api::OAuthToken>> lead(const std::shared_ptr<Flight>& flight,
                                                    const util::ContextPtr& ctx);
  static std::optional<util::Result<api::OAuthToken>> wait(const std::shared_ptr<Flight>& flight,
                                                           const util::ContextPtr& ctx);

  // Guards the cache and the pointer to the running refresh, never a refresh itself.
  std::mutex mu_;
  std::optional<api::OAuthToken> cached_;
  std::shared_ptr<Flight> flight_;
  const std::shared_ptr<api::TokenSource> refresher_;
  const std::chrono::nanoseconds margin_;
};

}  // namespace vorn::session
