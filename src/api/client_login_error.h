#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "util/error.h"

namespace vorn::api {

// The OAuth 2.0 error answer of the sign-in endpoints.
struct ClientLoginError {
  std::string Code;  // "invalid_grant", ...
  std::string ErrorDescription;

  bool operator==(const ClientLoginError&) const = default;

  // "code" or "code: description".
  std::string Text() const;

  // {"error", "error_description" (only when set)}.
  nlohmann::ordered_json ToJson() const;
  static util::Result<ClientLoginError> FromJson(const nlohmann::json& value);
};

// The sign-in endpoint's code for a refresh token that is no longer valid.
inline constexpr std::string_view kInvalidGrant = "invalid_grant";

}  // namespace vorn::api
