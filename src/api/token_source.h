#pragma once

#include <chrono>
#include <optional>
#include <string>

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
  virtual util::Result<OAuthToken> Token() = 0;
};

// Offered by token sources whose cached token can be refused: after `Invalidate` the
// next `Token` fetches a fresh one. The client looks for it when it needs it.
class TokenInvalidator {
 public:
  virtual ~TokenInvalidator() = default;
  virtual void Invalidate() = 0;
};

}  // namespace vorn::api
