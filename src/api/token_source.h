#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace vorn::api {

// An OAuth 2.0 bearer token. The API client uses only `AccessToken`.
struct OAuthToken {
  std::string AccessToken;
  std::string TokenType;  // "Bearer"
  std::string RefreshToken;
  std::optional<std::chrono::system_clock::time_point> Expiry;  // none: does not expire
};

// Supplies the bearer token of every request. Called from several threads at once.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // `ctx` bounds whatever getting the token waits for (a refresh, a lock, the keyring);
  // null: nothing ends the wait early.
  virtual util::Result<OAuthToken> Token(const util::ContextPtr& ctx) = 0;
};

// Offered by token sources whose cached token can be refused: after `Invalidate` the
// next `Token` does not hand out the refused token again. The client looks for it when
// it needs it.
class TokenInvalidator {
 public:
  virtual ~TokenInvalidator() = default;
  // `refused`: the access token the service refused (a newer one that another thread got
  // meanwhile stays good); empty: the current one.
  virtual void Invalidate(const std::string& refused) = 0;
};

}  // namespace vorn::api
