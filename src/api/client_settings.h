#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/error.h"

namespace vorn::api {

// What the service tells its command-line and desktop clients.
struct ClientSettings {
  std::vector<std::string> Locations;
  std::string ServerVersion;
  std::string Version;         // latest command-line client
  std::string DesktopVersion;  // latest desktop application
  std::string InspectorVersion;
  std::string CaptureScriptURL;

  bool operator==(const ClientSettings&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<ClientSettings> FromJson(const nlohmann::json& value);
};

}  // namespace vorn::api
