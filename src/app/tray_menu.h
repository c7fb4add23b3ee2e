#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/status_menu.h"

namespace vorn::app {

// One saved tunnel as the status icon knows it.
struct TrayTunnel {
  std::int64_t id = 0;
  std::string name;
  // As "TunnelStatus" says it ("running", "reconnecting", "failed", "stopped"), the stored
  // status's name for a tunnel not heard of since the start, or "connecting" between a
  // start from the menu and the runner's first word.
  std::string status;
  std::string publicURL;   // while it runs
  bool localDown = false;  // its local app did not take the last visitor
  bool operator==(const TrayTunnel&) const = default;
};

// What an entry of a tunnel's submenu does with the tunnel's id.
struct TrayActions {
  std::function<void(std::int64_t)> start;
  std::function<void(std::int64_t)> stop;
};

// "demo site — работает"
std::string TrayLabel(const TrayTunnel& tunnel);
// How many tunnels run, as the icon's tooltip says it.
std::string TrayTooltip(std::size_t running);
shell::StatusMenu::Look TrayLook(const std::vector<TrayTunnel>& tunnels);
// The menu above the window's own entries: a submenu per tunnel, in the given order.
shell::StatusMenu BuildTrayMenu(const std::vector<TrayTunnel>& tunnels, const TrayActions& actions);

// A runner works on the tunnel (connected or still trying): the menu offers Stop.
bool IsActiveStatus(std::string_view status);

}  // namespace vorn::app
