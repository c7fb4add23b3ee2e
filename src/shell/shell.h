#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/bound_object.h"
#include "shell/notice.h"
#include "util/error.h"

namespace vorn::shell {

// What the core may do with the running window: talk to the page and to the desktop.
class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Delivers `payload` (one JSON value per listener argument) to every listener of
  // `name` in the page. Never blocks and reports nothing back.
  virtual void EmitEvent(const std::string& name, const std::vector<nlohmann::json>& payload) = 0;
  // Opens `url` in the user's default browser.
  virtual void OpenURL(const std::string& url) = 0;
  // Shows the window above the others; `startupID` is the desktop's start-up
  // notification id of the launch that asked (may be empty). Nothing without a window.
  virtual void Present(const std::string& startupID) { (void)startupID; }
  // Tells the user through the desktop's notifications while the window is hidden or
  // behind others; in front, the page's own notification says it. Never blocks.
  virtual void Notify(const Notice& notice) { (void)notice; }
};

using ShellContextPtr = std::shared_ptr<ShellContext>;

struct Options {
  std::string title;
  int width = 0;
  int height = 0;
  bool hideWindowOnClose = false;       // closing the window ends the program
  std::string programName;              // the desktop's name for the program ("vorn-desktop")
  std::vector<unsigned char> icon;      // PNG image
  bool openInspectorOnStartup = false;  // also keeps the page's context menu
  // Lets WebKit's WebDriver drive the window (see docs/bridge.md); off unless asked for.
  bool automation = false;
  const AssetSource* assets = nullptr;
  // Runs once the window exists, off the window's own thread.
  std::function<void(ShellContextPtr)> onStartup;
  // Runs once when the window has closed, after the start hook has returned.
  std::function<void(ShellContextPtr)> onShutdown;
  // The window was minimised or hidden (false), or can be seen again (true). Runs on the
  // window's thread and must return at once.
  std::function<void(bool visible)> onVisibilityChanged;
  std::vector<BoundObject> bind;
};

// A window that hosts the page. `Run` returns when the window has closed.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual util::Status Run(const Options& options) = 0;
};

// The GTK 3 + WebKitGTK window.
std::unique_ptr<WindowShell> NewGtkShell();
// No window: runs the hooks and waits for SIGINT or SIGTERM. Events go to the log.
std::unique_ptr<WindowShell> NewHeadlessShell();

}  // namespace vorn::shell
