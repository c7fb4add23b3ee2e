/*
 * Declares plain value records for the settings, with conversions to and from JSON. Flags and the
 * number have initializers, so a default-constructed record is fully defined.
 */
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/error.h"

namespace vorn::api {

struct SystemSettingsIntegrations {
  bool Telegram = false;
  bool Webhook = false;
  bool Slack = false;

  // Memberwise, so a new field takes part in comparison without further code.
  bool operator==(const SystemSettingsIntegrations&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<SystemSettingsIntegrations> FromJson(const nlohmann::json& value);
};

// The service's public settings; the desktop needs `PortalURL`, where the browser
// sign-in starts.
struct SystemSettings {
  std::vector<std::string> Languages;
  std::string DefaultLanguage;
  std::vector<std::string> Locations;
  std::string Banner;
  std::string ServerVersion;
  std::string NodeVersion;
  std::string ConnectVersion;
  std::string Version;
  std::string DesktopVersion;
  // Sorted by key, so the order in which the service lists the entries does not affect equality;
  // for the vectors it does.
  std::map<std::string, bool> AuthProviders;
  bool AuthProvidersEnabled = false;
  std::vector<std::string> TeamRoles;
  std::vector<std::string> InviteTeamRoles;
  std::vector<std::string> DomainTypes;
  std::map<std::string, bool> Notifications;
  std::string PortalURL;
  std::string WebhookURL;
  std::string WebhookSMTP;
  std::string CaptureScriptURL;
  std::string MonitorURL;
  std::string StatusPageDomain;
  // Held by value, so it is present with all flags false until read.
  SystemSettingsIntegrations Integrations;
  std::uint32_t ZelvoThumbnails = 0;
  bool WebAuthnEnabled = false;

  bool operator==(const SystemSettings&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<SystemSettings> FromJson(const nlohmann::json& value);
};

}  // namespace vorn::api
