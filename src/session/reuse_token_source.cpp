#include "session/reuse_token_source.h"

namespace vorn::session {

bool ReuseTokenSource::Valid(const api::OAuthToken& token) const {
  if (token.AccessToken.empty()) return false;
  if (!token.Expiry) return true;
  return std::chrono::system_clock::now() < *token.Expiry - margin_;
}

util::Result<api::OAuthToken> ReuseTokenSource::Token() {
  std::lock_guard lock(mu_);
  if (cached_ && Valid(*cached_)) return *cached_;
  auto fresh = refresher_->Token();
  if (!fresh) return fresh;
  cached_ = *fresh;
  return fresh;
}

}  // namespace vorn::session
