#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "api/token_source.h"

namespace vorn::session {

// Hands out one cached token while it is good for more than `margin`, and asks
// `refresher` for a new one otherwise. A token without an expiry never goes stale.
// Callers are served one at a time, so a refresh is never repeated by a second caller
// that was waiting for it.
class ReuseTokenSource : public api::TokenSource {
 public:
  ReuseTokenSource(std::optional<api::OAuthToken> cached,
                   std::shared_ptr<api::TokenSource> refresher, std::chrono::nanoseconds margin)
      : cached_(std::move(cached)), refresher_(std::move(refresher)), margin_(margin) {}

  util::Result<api::OAuthToken> Token() override;

 private:
  bool Valid(const api::OAuthToken& token) const;

  std::mutex mu_;
  std::optional<api::OAuthToken> cached_;
  std::shared_ptr<api::TokenSource> refresher_;
  std::chrono::nanoseconds margin_;
};

}  // namespace vorn::session
