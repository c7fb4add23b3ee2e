#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::helperapi {

// Argument records of the tunnel methods, as the page sends them.
struct TunnelCreateOptions {
  std::string name;
  std::string protocol;         // "http", "tcp" or "ssh"
  std::string protocolHandler;  // "", "postgres", "redis", "mysql", "kubernetes"
  std::string location;
  std::string localAddr;
  std::string portOrAlias;
  std::string subdomain;
  std::string domain;
};

struct TunnelUpdateOptions {
  std::int64_t tunnelID = 0;
  std::optional<std::string> name;
  std::optional<std::string> icon;
};

// TunnelGetOptions, TunnelDeleteOptions, TunnelStopOptions and TunnelStartOptions.
struct TunnelIDOptions {
  std::int64_t tunnelID = 0;
};
using TunnelGetOptions = TunnelIDOptions;
using TunnelDeleteOptions = TunnelIDOptions;
using TunnelStopOptions = TunnelIDOptions;
using TunnelStartOptions = TunnelIDOptions;

// The tunnel form's check of a local address before the tunnel is saved.
struct LocalAddrCheckOptions {
  std::string protocol;  // "http" or "tcp"
  std::string localAddr;
};

struct ConfigUpdateRequest {
  std::optional<std::string> token;
};

}  // namespace vorn::helperapi
