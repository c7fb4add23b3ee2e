/*
 * Answers the page's two questions about its surroundings: what machine this is, and which choices
 * the program offers. The host facts are put together anew on each call from the Helper's HostInfo
 * and the build's own constants, while the settings are made once and shared.
 */
#include "api/system_settings.h"
#include "app/bindings.h"
#include "app/bound_method.h"
#include "util/build.h"
#include "util/paths.h"

namespace vorn::app {
namespace {

nlohmann::ordered_json SystemInfo(const util::HostInfo& host) {
  auto configPath = util::GetDesktopConfigPath();
  nlohmann::ordered_json info;
  info["host_id"] = host.hostID;
  info["type"] = build::OS();
  info["arch"] = build::Arch();
  info["platform"] = host.platform;
  info["platform_family"] = host.platformFamily;
  info["platform_version"] = host.platformVersion;
  info["kernel_version"] = host.kernelVersion;
  info["kernel_arch"] = host.kernelArch;
  info["hostname"] = host.hostname;
  // A config path that cannot be worked out becomes an empty string, so the other facts still
  // reach the page.
  info["helper_config_path"] = configPath ? *configPath : "";
  return info;
}

// What the page needs to offer: languages, service locations and the version. Made
// here, not asked of the service.
const nlohmann::ordered_json& SystemSettings() {
  // Built on the first call and kept until the program ends; the language makes this
  // initialisation safe when several threads arrive at once.
  static const nlohmann::ordered_json settings = [] {
    api::SystemSettings s;
    s.Languages = {"en", "ru"};
    s.Locations = {"ru", "nl"};
    s.Version = std::string(build::Version());
    return s.ToJson();
  }();
  return settings;
}

}  // namespace

shell::BoundObject BindingsSystem::Bind() const {
  std::shared_ptr<Helper> h = helper;
  shell::BoundObject object{"BindingsSystem", {}, {}};
  object.methods.emplace_back("GetSystemInfo",
                              Method([h] { return Success(SystemInfo(h->HostInfo())); }));
  object.methods.emplace_back("GetSystemSettings",
                              Method([] { return Success(SystemSettings()); }));
  return object;
}

}  // namespace vorn::app
