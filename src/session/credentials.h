#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/client_login.h"
#include "api/time.h"
#include "util/error.h"

namespace vorn::session {

// One signed-in session of the service. Stored as JSON with all eight keys, always in
// this order; points in time are RFC 3339 with their zone offset, unset ones are written
// as the zero instant and read back as unset.
struct Credentials {
  std::string AccessToken;  // empty: no usable access token
  api::Time Expiry;         // when the access token stops being valid
  std::string RefreshToken;
  api::Time RefreshExpiry;  // zero: the service gave no limit
  std::int64_t SessionID = 0;
  std::string ClientType;
  std::int64_t TeamID = 0;
  std::string Hostname;

  bool operator==(const Credentials&) const = default;

  // Whether the access token is still good `skew` from now: never with an empty token,
  // otherwise exactly when now + skew is strictly before `Expiry`.
  bool accessValid(std::chrono::nanoseconds skew) const;
  bool accessValidAt(std::chrono::nanoseconds skew,
                     std::chrono::system_clock::time_point now) const;

  nlohmann::ordered_json ToJson() const;
  // The stored text: compact JSON.
  std::string Encode() const;

  // Unknown keys are ignored, missing keys and nulls leave the zero value; a value of
  // the wrong type or a malformed time is an error.
  static util::Result<Credentials> FromJson(const nlohmann::json& value);
  static util::Result<Credentials> Decode(std::string_view text);
};

// `instant` carrying the offset of the machine's time zone at that moment.
api::Time LocalTime(std::chrono::system_clock::time_point instant);

// The record for a token endpoint answer that arrived at `now`.
Credentials credentialsFromResponse(const api::ClientLoginTokenResponse& response,
                                    std::chrono::system_clock::time_point now);

}  // namespace vorn::session
