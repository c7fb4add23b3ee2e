#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "app/bindings.h"
#include "app/helper.h"
#include "app/process_settings.h"
#include "shell/assets.h"
#include "shell/shell.h"
#include "util/build.h"

namespace {

constexpr const char* kUsage =
    "Usage: vorn-desktop [--headless] [--automation] [--version] [--help]\n"
    "  --headless    run without a window until SIGINT or SIGTERM\n"
    "  --automation  let WebKit's WebDriver (WebKitWebDriver) drive the window\n"
    "  --version     print the version and exit\n"
    "  --help        print this text and exit\n";

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  bool automation = false;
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
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }

  const auto& settings = vorn::app::Settings();

  auto helper = vorn::app::Helper::NewHelper();
  if (!helper) {
    std::fprintf(stderr, "Error: %s\n", helper.error().Text().c_str());
    return 1;
  }

  vorn::shell::Options options;
  options.title = "Vorn Desktop";
  options.width = 768;
  options.height = 768;
  options.hideWindowOnClose = false;
  options.programName = "vorn-desktop";
  auto icon = vorn::shell::EmbeddedIcon();
  options.icon.assign(icon.begin(), icon.end());
  options.openInspectorOnStartup = settings.debug;
  options.automation = automation;
  options.assets = &vorn::shell::EmbeddedAssets();
  options.onStartup = [h = *helper](vorn::shell::ShellContextPtr ctx) { h->Start(ctx); };
  options.onShutdown = [h = *helper](vorn::shell::ShellContextPtr ctx) { h->Stop(ctx); };
  options.onVisibilityChanged = [h = *helper](bool visible) { h->SetWindowVisible(visible); };
  options.bind = vorn::app::BindAll(*helper);

  auto shell = headless ? vorn::shell::NewHeadlessShell() : vorn::shell::NewGtkShell();
  if (auto ran = shell->Run(options); !ran) {
    std::fprintf(stderr, "Error: %s\n", ran.error().Text().c_str());
    return 1;
  }
  return 0;
}
