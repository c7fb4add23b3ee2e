#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vorn::helperapi {

// A tunnel as the page receives it.
struct Tunnel {
  std::int64_t id = 0;
  std::string name;
  std::string protocol;
  std::string protocolHandler;
  std::string localAddr;
  std::string remoteAddr;
  std::string portOrAlias;
  std::string subdomain;
  std::string domain;
  std::string location;
  std::string status;
  std::string lastError;
  std::int64_t usagesTotal = 0;
  std::string icon;
  std::string createdAt;                  // RFC 3339, UTC
  std::string updatedAt;                  // RFC 3339, UTC
  std::optional<std::string> lastUsedAt;  // null when never used

  nlohmann::ordered_json ToJson() const;
};

}  // namespace vorn::helperapi
