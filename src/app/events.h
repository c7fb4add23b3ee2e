#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/user_cli.h"

namespace vorn::app {

// The events the core sends to the page; it sends no others.
namespace events {
inline constexpr std::string_view kUserLogin = "UserLogin";
inline constexpr std::string_view kUserLogout = "UserLogout";
inline constexpr std::string_view kRefreshTunnels = "RefreshTunnels";
inline constexpr std::string_view kAuthExpired = "AuthExpired";
inline constexpr std::string_view kLoginFailed = "LoginFailed";
inline constexpr std::string_view kTunnelStatus = "TunnelStatus";
inline constexpr std::string_view kSessionExpiring = "SessionExpiring";
inline constexpr std::string_view kTunnelActivity = "TunnelActivity";
// Heard only by the views beside the page (Helper::AddEventObserver), never sent to it: a
// saved tunnel was added or renamed, which the page learns from its own call's answer.
inline constexpr std::string_view kTunnelsEdited = "TunnelsEdited";
}  // namespace events

struct UserLogin {
  api::UserCli user;
  bool notify = false;
  bool insecureStorage = false;
  nlohmann::json ToJson() const;
};

struct LoginFailed {
  std::string error;
  nlohmann::json ToJson() const;
};

// Every key is always present.
struct TunnelStatus {
  std::string status;
  std::int64_t tunnelID = 0;
  std::string remoteAddr;
  std::string lastError;
  nlohmann::json ToJson() const;
};

struct SessionExpiring {
  std::int64_t tunnelID = 0;
  std::chrono::nanoseconds expiresIn{0};
  std::string message;
  nlohmann::json ToJson() const;
};

// What goes through a running tunnel; every key is always present. Rates are bytes per
// second over the last few seconds; `localErrorAt` is 0 while the local address answers.
struct TunnelActivity {
  std::int64_t tunnelID = 0;
  std::int64_t open = 0;
  std::int64_t total = 0;
  std::int64_t bytesIn = 0;
  std::int64_t bytesOut = 0;
  double rateIn = 0;
  double rateOut = 0;
  std::string localError;
  std::int64_t localErrorAt = 0;
  bool operator==(const TunnelActivity&) const = default;
  nlohmann::json ToJson() const;
};

// UserLogout, RefreshTunnels and AuthExpired carry an empty object.
inline nlohmann::json EmptyPayload() {
  return nlohmann::json::object();
}

}  // namespace vorn::app
