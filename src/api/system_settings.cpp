/*
 * Maps the settings records to JSON and back, with one line per key in each direction. The two
 * lists of keys are separate string literals that must agree: a key changed on one side only would
 * no longer survive a round trip. Reading fills a local record through a chained `Reader` and
 * returns it only if the final `Status` is good.
 */
#include "api/system_settings.h"

#include "api/record_fields.h"

namespace vorn::api {

// The three flags are written even when false.
nlohmann::ordered_json SystemSettingsIntegrations::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["telegram"] = Telegram;
  j["webhook"] = Webhook;
  j["slack"] = Slack;
  return j;
}

util::Result<SystemSettingsIntegrations> SystemSettingsIntegrations::FromJson(
    const nlohmann::json& value) {
  SystemSettingsIntegrations s;
  fields::Reader r(value, "SystemSettingsIntegrations");
  r.Bool("telegram", s.Telegram).Bool("webhook", s.Webhook).Bool("slack", s.Slack);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return s;
}

// Keys come out in the order they are assigned here, because `ordered_json` keeps insertion order.
// Nothing is left out when empty: a default record still yields every key, with "banner" as "" and
// "zelvo_thumbnails" as 0.
nlohmann::ordered_json SystemSettings::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["languages"] = fields::StringsJson(Languages);
  j["default_language"] = DefaultLanguage;
  j["locations"] = fields::StringsJson(Locations);
  j["banner"] = Banner;
  j["server_version"] = ServerVersion;
  j["node_version"] = NodeVersion;
  j["connect_version"] = ConnectVersion;
  j["version"] = Version;
  j["desktop_version"] = DesktopVersion;
  j["auth_providers"] = fields::BoolMapJson(AuthProviders);
  j["auth_providers_enabled"] = AuthProvidersEnabled;
  j["team_roles"] = fields::StringsJson(TeamRoles);
  j["invite_team_roles"] = fields::StringsJson(InviteTeamRoles);
  j["domain_types"] = fields::StringsJson(DomainTypes);
  j["notifications"] = fields::BoolMapJson(Notifications);
  j["portal_url"] = PortalURL;
  j["webhook_url"] = WebhookURL;
  j["webhook_smtp"] = WebhookSMTP;
  j["capture_script_url"] = CaptureScriptURL;
  j["monitor_url"] = MonitorURL;
  j["status_page_domain"] = StatusPageDomain;
  // Nested as an object of its own, built by the record's `ToJson`.
  j["integrations"] = Integrations.ToJson();
  j["zelvo_thumbnails"] = ZelvoThumbnails;
  j["webauthn_enabled"] = WebAuthnEnabled;
  return j;
}

// A new setting needs a line here, one in `ToJson` and a field in the struct. Leaving it out here
// compiles, but the field then keeps its default whatever the service sent.
util::Result<SystemSettings> SystemSettings::FromJson(const nlohmann::json& value) {
  SystemSettings s;
  fields::Reader r(value, "SystemSettings");
  r.Strings("languages", s.Languages)
      .String("default_language", s.DefaultLanguage)
      .Strings("locations", s.Locations)
      .String("banner", s.Banner)
      .String("server_version", s.ServerVersion)
      .String("node_version", s.NodeVersion)
      .String("connect_version", s.ConnectVersion)
      .String("version", s.Version)
      .String("desktop_version", s.DesktopVersion)
      .BoolMap("auth_providers", s.AuthProviders)
      .Bool("auth_providers_enabled", s.AuthProvidersEnabled)
      .Strings("team_roles", s.TeamRoles)
      .Strings("invite_team_roles", s.InviteTeamRoles)
      .Strings("domain_types", s.DomainTypes)
      .BoolMap("notifications", s.Notifications)
      .String("portal_url", s.PortalURL)
      .String("webhook_url", s.WebhookURL)
      .String("webhook_smtp", s.WebhookSMTP)
      .String("capture_script_url", s.CaptureScriptURL)
      .String("monitor_url", s.MonitorURL)
      .String("status_page_domain", s.StatusPageDomain)
      .Record("integrations", s.Integrations)
      .Uint32("zelvo_thumbnails", s.ZelvoThumbnails)
      .Bool("webauthn_enabled", s.WebAuthnEnabled);
  // The one check for the whole chain; without it a failed read would be returned as a good
  // record.
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return s;
}

}  // namespace vorn::api
