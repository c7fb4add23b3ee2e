#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/time.h"
#include "util/error.h"

namespace vorn::api::records {

// One signed-in session of the user: a browser, or one of the service's own clients.
struct Session {
  std::int64_t ID = 0;
  std::string ClientType;  // "cli", "desktop", or empty for a browser
  std::string ClientVersion;
  std::string Hostname;
  std::string Browser;
  std::string BrowserVersion;
  std::string OperatingSystem;
  std::string OperatingSystemVersion;
  std::string IP;
  bool Current = false;
  Time CreatedAt;
  std::optional<Time> LastUsedAt;

  // "Firefox 128", or the browser alone when its version is unknown.
  std::string GetBrowser() const;
  // "Ubuntu 24.04", or the system alone.
  std::string GetOperatingSystem() const;
  // A session of the command-line client or of the desktop.
  bool IsClient() const;
  // "Vorn Desktop v0.5.0 on laptop", "Vorn CLI", "Firefox 128 on Ubuntu 24.04".
  std::string DisplayName() const;

  bool operator==(const Session&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<Session> FromJson(const nlohmann::json& value);
};

}  // namespace vorn::api::records
