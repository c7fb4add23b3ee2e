#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/time.h"
#include "util/error.h"

namespace vorn::api {

// What a tunnel client asks for when it connects.
struct ConnectOptions {
  std::uint8_t ClientVersion = 0;  // protocol generation; the connect call sets 2
  std::string ClientName;
  std::string ForwardsTo;
  std::string Protocol;
  std::string ProtocolHandler;
  std::string Location;
  std::string Subdomain;
  std::string Domain;
  std::string Token;  // API key when signed in by key
  std::string OS;
  std::string Arch;
  std::string PortOrAlias;
  std::string DesktopIcon;
  std::vector<std::string> CidrAllowList;
  std::vector<std::string> CidrDenyList;
  std::int64_t TunnelID = 0;                   // left out when 0
  std::optional<std::string> TunnelSessionID;  // left out when absent; "" is sent
  std::int64_t ProxyProtocol = 0;
  std::string AppName;   // left out when empty
  std::string Hostname;  // left out when empty
  std::string Name;

  bool operator==(const ConnectOptions&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<ConnectOptions> FromJson(const nlohmann::json& value);
};

struct NodeHostKey {
  std::int64_t ID = 0;
  std::int64_t NodeID = 0;
  std::string Algorithm;
  std::string Key;
  Time CreatedAt;

  bool operator==(const NodeHostKey&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<NodeHostKey> FromJson(const nlohmann::json& value);
};

// The service's answer to a connect request: where and how to reach the node.
struct Connect {
  std::int64_t UserID = 0;
  std::int64_t TeamID = 0;
  std::int64_t TunnelID = 0;
  std::string TunnelSessionID;  // left out when empty
  std::string Location;
  std::string Version;
  std::string Token;  // password of the node connection
  Time TokenExpiresAt;
  std::string Address;  // node host and port
  std::string Banner;
  std::string PlanName;
  std::string AccountName;
  std::string DomainName;
  std::string PublicURL;  // left out when empty
  std::chrono::nanoseconds SessionDuration{0};
  std::uint32_t EndpointPort = 0;
  std::vector<NodeHostKey> HostKeys;

  bool operator==(const Connect&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<Connect> FromJson(const nlohmann::json& value);
};

}  // namespace vorn::api
