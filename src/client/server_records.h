#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vorn::client {

// Payload of the node's "tunnel-terminate@vorn" request.
struct TunnelTerminatePayload {
  std::string Reason;
  static util::Result<TunnelTerminatePayload> Decode(std::string_view payload);
};

// Payload of the node's "session-expiring@vorn" request.
struct SessionExpiringPayload {
  std::int64_t ExpiresIn = 0;  // seconds
  static util::Result<SessionExpiringPayload> Decode(std::string_view payload);
};

// What the client tells the node in "server-info".
struct ServerInfoRequest {
  std::string Protocol;
  std::string ProtocolHandler;
  nlohmann::ordered_json ToJson() const;
};

// The node's answer to "server-info".
struct ServerInfoResponse {
  std::string HostURL;
  static util::Result<ServerInfoResponse> Decode(std::string_view payload);
};

}  // namespace vorn::client
