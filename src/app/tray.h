#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/helper.h"
#include "app/tray_menu.h"
#include "shell/shell.h"

namespace vorn::app {

// The status icon as a view of the Helper, like the page: it reads the saved tunnels,
// follows their states through the events the page gets (nothing polls), and its menu
// starts and stops tunnels through the same Helper operations as the page's calls. The
// menu's calls run off the window's thread, where the shell runs them.
class Tray : public std::enable_shared_from_this<Tray> {
 public:
  // Observes `helper` from its start hook on.
  static std::shared_ptr<Tray> New(const std::shared_ptr<Helper>& helper);

  // Before the start hook: the window to show the menu in, with the saved tunnels and
  // the user's choice about closing the window.
  void Attach(const shell::ShellContextPtr& ctx);
  // The window was closed and the program goes on: the first time, the user is told.
  void ClosedToTray();

 private:
  explicit Tray(std::weak_ptr<Helper> helper) : helper_(std::move(helper)) {}

  // What the events said of a tunnel, newer than its stored state.
  struct Heard {
    std::string status;
    std::string publicURL;
    bool localDown = false;
    std::uint64_t events = 0;  // "TunnelStatus" events seen for it
  };

  void onEvent(const std::string& name, const nlohmann::json& payload);
  void start(std::int64_t id);
  void stop(std::int64_t id);
  void tellFailure(const std::string& text);
  // Under mu_.
  void reloadLocked();
  void publishLocked();
  TrayTunnel* findLocked(std::int64_t id);

  const std::weak_ptr<Helper> helper_;
  std::mutex mu_;
  shell::ShellContextPtr ctx_;
  std::vector<TrayTunnel> tunnels_;  // in the page's order: by name
  std::map<std::int64_t, Heard> heard_;
  std::vector<TrayTunnel> shown_;
  bool shownAny_ = false;
};

}  // namespace vorn::app
