/*
 * Describes the page's calls for the version, opening addresses, logging out, updates, autostart
 * and closing to the tray. The lambdas hold their own copies of the Helper pointer or the
 * Autostart value, so they stay usable after Bind returns. The shell context is asked for on each
 * call that needs it and may be null, in which case the window's part of the work is skipped.
 */
#include "app/autostart.h"
#include "app/bindings.h"
#include "app/bound_method.h"
#include "app/tray_settings.h"
#include "net/ascii.h"
#include "net/web_address.h"
#include "util/build.h"
#include "util/log.h"
#include "util/program_path.h"

namespace vorn::app {
namespace {

using nlohmann::json;

// Only addresses a browser or mail program should open; anything else the page might
// be tricked into passing (file:, custom handlers) is dropped.
bool IsOpenableURL(std::string_view url) {
  std::string head(url.substr(0, 8));
  for (char& c : head) c = static_cast<char>(net::AsciiLower(static_cast<unsigned char>(c)));
  return head.starts_with("http://") || head.starts_with("https://") || head.starts_with("mailto:");
}

}  // namespace

shell::BoundObject BindingsApp::Bind() const {
  std::shared_ptr<Helper> h = helper;
  shell::BoundObject object{"BindingsApp", {}, {"Logout", "IsUpdateAvailable"}};

  object.methods.emplace_back("Version",
                              Method([] { return Success(std::string(build::Version())); }));

  object.methods.emplace_back(
      "OpenURL", shell::BoundMethod([h](const json& args) -> util::Result<json> {
        // The page gets the same null answer whether the address was opened, refused or missing.
        if (args.empty() || !args[0].is_string()) return json();
        const auto& url = args[0].get_ref<const std::string&>();
        if (!IsOpenableURL(url)) {
          log::Warn("Refused to open an address that is not http, https or mailto");
          return json();
        }
        if (auto ctx = h->ShellCtx()) ctx->OpenURL(url);
        return json();
      }));

  // A tunnel's public address comes from the service: the button opens it only as a web
  // address, so a hostile service cannot make it start a mail program with an attachment.
  object.methods.emplace_back(
      "OpenTunnelURL", shell::BoundMethod([h](const json& args) -> util::Result<Envelope> {
        // A missing argument, one that is not a string and an address that does not parse all end
        // in the same kBadRequest below.
        auto address = args.empty() || !args[0].is_string()
                           ? std::nullopt
                           : net::ParseWebAddress(args[0].get_ref<const std::string&>());
        if (!address)
          return Error(kBadRequest, util::Error("only http and https addresses are opened"));
        if (auto ctx = h->ShellCtx()) ctx->OpenURL(address->url);
        return Success();
      }));

  // The program's path is read once, here; the autostart methods and Logout work on copies of this
  // value.
  const Autostart autostart(util::ProgramPath());
  object.methods.emplace_back("Logout", Method([h, autostart] {
                                // Disable reports an error when there is no entry, which is an
                                // ordinary case at log-out, so its result is dropped and the call
                                // still succeeds.
                                h->logout();
                                (void)autostart.Disable();
                                return Success();
                              }));
  object.methods.emplace_back("EnableAutostart",
                              Method([autostart] { return Outcome(autostart.Enable()); }));
  object.methods.emplace_back("DisableAutostart",
                              Method([autostart] { return Outcome(autostart.Disable()); }));
  object.methods.emplace_back("IsAutostartEnabled", Method([autostart] {
                                return Success({{"enabled", autostart.IsEnabled()}});
                              }));
  object.methods.emplace_back("IsUpdateAvailable", Method([h] { return h->IsUpdateAvailable(); }));

  // `available`: a status-icon host shows the icon, without which closing always quits.
  object.methods.emplace_back("IsCloseToTrayEnabled", Method([h] {
                                auto ctx = h->ShellCtx();
                                return Success({{"enabled", CloseToTrayEnabled()},
                                                {"available", ctx && ctx->HasStatusIcon()}});
                              }));
  // Each pass registers one method, and the lambda copies `enabled`, so the two keep their own
  // values.
  for (bool enabled : {true, false}) {
    object.methods.emplace_back(enabled ? "EnableCloseToTray" : "DisableCloseToTray",
                                Method([h, enabled] {
                                  auto stored = SetCloseToTrayEnabled(enabled);
                                  // The window is told only once the setting is stored; a failed
                                  // write leaves its behaviour as it was and reaches the page
                                  // through Outcome.
                                  if (auto ctx = h->ShellCtx(); stored && ctx)
                                    ctx->SetCloseToTray(enabled);
                                  return Outcome(stored);
                                }));
  }
  return object;
}

}  // namespace vorn::app
