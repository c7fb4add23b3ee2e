#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "app/bindings.h"
#include "app/helper.h"
#include "app/process_settings.h"
#include "app/tray.h"
#include "shell/assets.h"
#include "shell/instance.h"
#include "shell/shell.h"
#include "shell/startup_error.h"
#include "util/build.h"
#include "util/open_files.h"
#include "util/paths.h"
#include "util/private_path.h"
#include "util/program_path.h"

namespace {

constexpr const char* kUsage =
    "Usage: vorn-desktop [--headless] [--hidden] [--automation] [--version] [--help]\n"
    "  --headless    run without a window until SIGINT or SIGTERM\n"
    "  --hidden      start behind the status icon, without the window, where the\n"
    "                desktop shows status icons (the window shows where it does not)\n"
    "  --automation  let WebKit's WebDriver (WebKitWebDriver) drive the window;\n"
    "                only with XDG_CONFIG_HOME set to a folder of its own\n"
    "  --version     print the version and exit\n"
    "  --help        print this text and exit\n";

// The program cannot run: says why on standard error and, when a user may be looking at
// a display, in a dialog, since a launch from the desktop's menu has no terminal to show
// it. Without a window (headless) or when driven by WebDriver nobody would close it.
int StartupFailed(const vorn::util::Error& err, bool interactive) {
  std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
  if (interactive) vorn::shell::ShowStartupError(err.Text());
  return 1;
}

// Makes this the one program on the configuration folder (`primary`), or hands the
// launch over to the running one (`handedOver`). A folder that cannot be made is left to
// the helper, which says so in its own words.
struct Instance {
  std::unique_ptr<vorn::shell::PrimaryInstance> primary;
  bool handedOver = false;
};

vorn::util::Result<Instance> ClaimInstance(bool automation, bool hidden) {
  using vorn::shell::InstanceClaim;
  auto folder = vorn::util::GetDesktopConfigPath();
  if (!folder || !vorn::util::MakeDirs(*folder, 0700)) return Instance{};
  // Another user's folder would let them hold the lock and answer for this program.
  if (auto owned = vorn::util::EnsurePrivateFolder(*folder); !owned) {
    return vorn::util::Fail(owned.error());
  }
  const char* startupID = std::getenv("DESKTOP_STARTUP_ID");
  // WebDriver needs the window of the program it started; handing over would leave it
  // waiting for a window that never comes. A start without a window asks for none.
  auto mode = automation ? InstanceClaim::Mode::Exclusive
              : hidden   ? InstanceClaim::Mode::Quiet
                         : InstanceClaim::Mode::HandOver;
  auto claim = InstanceClaim::Claim(*folder, mode, startupID != nullptr ? startupID : "");
  if (!claim) return vorn::util::Fail(claim.error());
  Instance instance;
  instance.handedOver = *claim == nullptr;
  instance.primary = std::move(*claim);
  return instance;
}

// WebKit's automation listens on loopback without authentication: any local user could
// drive the window, and through it read the bridge's token and the user's API key. Only
// a configuration folder set aside for it is ever driven.
vorn::util::Status CheckAutomationFolder() {
  if (!vorn::util::IsDefaultConfigHome()) return vorn::util::Ok();
  return vorn::util::Fail(
      "--automation runs only with XDG_CONFIG_HOME set to a folder of its own, not on the "
      "usual configuration folder: WebKit's automation lets any local user drive the window. "
      "Set XDG_CONFIG_HOME to an empty folder for the test run");
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  bool automation = false;
  bool hidden = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("%s\n", std::string(vorn::build::Version()).c_str());
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::printf("%s", kUsage);
      return 0;
    }
    if (arg == "--headless") {
      headless = true;
      continue;
    }
    if (arg == "--automation") {
      automation = true;
      continue;
    }
    if (arg == "--hidden") {
      hidden = true;
      continue;
    }
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }

  // Before a package upgrade can replace the program's file under it: start at log-in and
  // the update check name the file this program was started from.
  (void)vorn::util::ProgramPath();
  // A peer that closes its end turns a write into an error to handle, not the end of
  // the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts (the instance server, the helper's watchers), or a signal
  // could land on one of them and end the program without its stop hook.
  if (headless) vorn::shell::BlockExitSignals();
  vorn::util::RaiseOpenFileLimit();
  const auto& settings = vorn::app::Settings();

  const bool interactive = !headless && !automation;
  if (automation) {
    if (auto allowed = CheckAutomationFolder(); !allowed) {
      return StartupFailed(allowed.error(), interactive);
    }
  }
  auto instance = ClaimInstance(automation, hidden);
  if (!instance) return StartupFailed(instance.error(), interactive);
  if (instance->handedOver) return 0;  // the running program shows its window

  auto helper = vorn::app::Helper::NewHelper();
  if (!helper) return StartupFailed(helper.error(), interactive);

  vorn::shell::Options options;
  options.title = "Vorn Desktop";
  options.width = 768;
  options.height = 768;
  options.programName = "vorn-desktop";
  auto icon = vorn::shell::EmbeddedIcon();
  options.icon.assign(icon.begin(), icon.end());
  options.openInspectorOnStartup = settings.debug;
  options.automation = automation;
  options.startHidden = hidden;
  options.assets = &vorn::shell::EmbeddedAssets();
  auto tray = vorn::app::Tray::New(*helper);
  options.onStartup = [h = *helper, tray,
                       &primary = instance->primary](vorn::shell::ShellContextPtr ctx) {
    if (primary) primary->OnRaise([ctx](const std::string& id) { ctx->Present(id); });
    tray->Attach(ctx);
    h->Start(ctx);
  };
  options.onClosedToTray = [tray] { tray->ClosedToTray(); };
  options.onClosing = [h = *helper] { h->Closing(); };
  // No later launch may ask the window to show itself while the program ends.
  options.onShutdown = [h = *helper,
                        &primary = instance->primary](vorn::shell::ShellContextPtr ctx) {
    if (primary) primary->Stop();
    h->Stop(ctx);
  };
  options.onVisibilityChanged = [h = *helper](bool visible) { h->SetWindowVisible(visible); };
  options.bind = vorn::app::BindAll(*helper);

  auto shell = headless ? vorn::shell::NewHeadlessShell() : vorn::shell::NewGtkShell();
  if (auto ran = shell->Run(options); !ran) return StartupFailed(ran.error(), interactive);
  // Something the stop hook waited for did not end in time (it says what in the log):
  // the static objects it may still use must not be destroyed under it.
  if ((*helper)->Stragglers() > 0) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
