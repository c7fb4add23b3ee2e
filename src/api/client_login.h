#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/time.h"
#include "util/error.h"

namespace vorn::api {

// The service's record of one signed-in client.
struct ClientLoginSession {
  std::int64_t ID = 0;  // left out when 0
  std::string ClientType;
  std::string ClientVersion;
  std::string Hostname;
  std::int64_t TeamID = 0;

  bool operator==(const ClientLoginSession&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<ClientLoginSession> FromJson(const nlohmann::json& value);
};

struct TemporalUserToken {
  std::int64_t ID = 0;
  std::string Description;
  std::string Token;
  bool AllowHTTP = false;
  bool AllowTCP = false;
  std::int64_t LimitByCreatedTunnels = 0;
  std::int64_t LimitByActiveTunnels = 0;
  std::string ServiceName;  // left out when empty
  std::vector<std::string> Endpoints;
  std::vector<std::string> Domains;
  std::optional<Time> ExpiredAt;  // null when absent
  Time CreatedAt;
  std::optional<Time> LastUsedAt;  // null when absent

  bool operator==(const TemporalUserToken&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<TemporalUserToken> FromJson(const nlohmann::json& value);
};

// The token endpoint's answer to a code exchange or a refresh.
struct ClientLoginTokenResponse {
  std::string AccessToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;  // seconds
  std::string RefreshToken;
  std::int64_t RefreshTokenExpiresIn = 0;  // seconds; 0: unlimited
  std::optional<ClientLoginSession> Session;
  std::optional<TemporalUserToken> BackgroundServiceToken;  // left out when absent

  bool operator==(const ClientLoginTokenResponse&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<ClientLoginTokenResponse> FromJson(const nlohmann::json& value);
};

}  // namespace vorn::api
