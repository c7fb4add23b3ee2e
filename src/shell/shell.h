#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/bound_object.h"
#include "shell/notice.h"
#include "shell/status_menu.h"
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
  // Replaces what the status icon shows. Nothing without one.
  virtual void SetStatusMenu(StatusMenu menu) { (void)menu; }
  // Whether closing the window leaves the program running behind its status icon (on
  // until told otherwise). Only while a status-icon host shows the icon: without one,
  // closing the window always ends the program.
  virtual void SetCloseToTray(bool enabled) { (void)enabled; }
  // Whether a status-icon host shows the program's icon now.
  virtual bool HasStatusIcon() const { return false; }
};

using ShellContextPtr = std::shared_ptr<ShellContext>;

struct Options {
  std::string title;
  int width = 0;
  int height = 0;
  // Starts with no window, behind the status icon, once a status-icon host shows it; where
  // none does, the window shows after all.
  bool startHidden = false;
  std::string programName;              // the desktop's name for the program ("vorn-desktop")
  std::vector<unsigned char> icon;      // PNG image
  bool openInspectorOnStartup = false;  // also keeps the page's context menu
  // Lets WebKit's WebDriver drive the window (see docs/bridge.md); off unless asked for.
  bool automation = false;
  const AssetSource* assets = nullptr;
  // Runs once the window exists and its loop runs, on a thread of its own.
  std::function<void(ShellContextPtr)> onStartup;
  // The program has begun to end and takes no more page calls: cancel what the calls
  // still running wait on. Must return at once.
  std::function<void()> onClosing;
  // Stops the core, once, after onClosing; the start hook may still be running.
  std::function<void(ShellContextPtr)> onShutdown;
  // The window was minimised or hidden (false), or can be seen again (true). Runs on the
  // window's thread and must return at once.
  std::function<void(bool visible)> onVisibilityChanged;
  // The user closed the window and the program goes on behind its status icon. Runs off
  // the window's thread, like the page's calls.
  std::function<void()> onClosedToTray;
  std::vector<BoundObject> bind;
};

// How the program ends, whether the user closes the window or SIGTERM, SIGINT or (with a
// window) SIGHUP arrives. The window is hidden at once; its main loop keeps running
// through steps 1-5, which run on a thread of their own (RunExitSequence), so answers to
// the page and events are still delivered, or dropped cleanly, meanwhile.
//   1. page calls are no longer taken: queued and new ones are answered with "the
//      application is closing";
//   2. onClosing: the core cancels what the calls in flight wait on;
//   3. onShutdown: the program's single-instance server stops first (no later launch
//      asks for the window from here on), then the core stops every runner against one
//      deadline and closes its database;
//   4. the start-up thread is joined: the stop hook has cancelled what it waits on;
//   5. the calls still in flight get a second to answer; any left after that run on
//      unwaited (see WorkerPool) and their answers are dropped;
//   6. the main loop ends and the window is destroyed. From then on nothing reaches GTK
//      or WebKit: what the core posts for the window is dropped (MainLoopJobs).
// Without a window, steps 2-4 apply.
//
// While a status-icon host shows the program's icon, closing the window only hides it
// (unless the user turned that off), and "Выйти" in the icon's menu ends the program in
// the order above.
//
// A window that hosts the page. `Run` returns when the program has ended.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual util::Status Run(const Options& options) = 0;
};

// The GTK 3 + WebKitGTK window.
std::unique_ptr<WindowShell> NewGtkShell();
// No window: runs the hooks and waits for SIGINT or SIGTERM. Events go to the log.
std::unique_ptr<WindowShell> NewHeadlessShell();
// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts later, so
// that only the headless shell's wait (on this thread) receives them; one that lands on a
// thread started before, by a library as it loaded, is passed on to this thread. Call it
// before the program starts a thread of its own: a thread started earlier would take the
// signal's default action and end the program without its stop hook.
void BlockExitSignals();

}  // namespace vorn::shell
