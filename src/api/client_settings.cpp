#include "api/client_settings.h"

#include "api/record_fields.h"

namespace vorn::api {

nlohmann::ordered_json ClientSettings::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["locations"] = fields::StringsJson(Locations);
  j["server_version"] = ServerVersion;
  j["version"] = Version;
  j["desktop_version"] = DesktopVersion;
  j["inspector_version"] = InspectorVersion;
  j["capture_script_url"] = CaptureScriptURL;
  return j;
}

util::Result<ClientSettings> ClientSettings::FromJson(const nlohmann::json& value) {
  ClientSettings s;
  fields::Reader r(value, "ClientSettings");
  r.Strings("locations", s.Locations)
      .String("server_version", s.ServerVersion)
      .String("version", s.Version)
      .String("desktop_version", s.DesktopVersion)
      .String("inspector_version", s.InspectorVersion)
      .String("capture_script_url", s.CaptureScriptURL);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return s;
}

}  // namespace vorn::api
