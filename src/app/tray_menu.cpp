/*
 * Turns a list of saved tunnels into the status icon's look, tooltip and menu, with the user's
 * texts in Russian. BuildTrayMenu is the entry point: it asks TrayLook for the icon, counts the
 * running tunnels for TrayTooltip, and gives each tunnel a submenu. Nothing is kept between calls,
 * so a changed list needs a new menu.
 */
#include "app/tray_menu.h"

#include <algorithm>

namespace vorn::app {
namespace {

bool Opens(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// The state as the page's cards call it.
std::string_view StateText(std::string_view status) {
  if (status == "running") return "работает";
  if (status == "reconnecting") return "переподключение…";
  if (status == "connecting") return "подключение…";
  if (status == "failed") return "ошибка";
  // "stopped", an empty status and names not listed above all end here.
  return "остановлен";
}

}  // namespace

bool IsActiveStatus(std::string_view status) {
  return status == "running" || status == "connecting" || status == "reconnecting";
}

std::string TrayLabel(const TrayTunnel& tunnel) {
  std::string label = tunnel.name + " — " + std::string(StateText(tunnel.status));
  if (tunnel.localDown && IsActiveStatus(tunnel.status)) label += ", приложение не отвечает";
  return label;
}

std::string TrayTooltip(std::size_t running) {
  if (running == 0) return "Vorn: нет запущенных туннелей";
  // Russian picks the noun by the last digits, and 11 to 14 are exceptions. 21 has ones 1 and tens
  // 21, so it takes "туннель"; 112 has ones 2 but tens 12, so it falls through to "туннелей".
  const std::size_t tens = running % 100;
  const std::size_t ones = running % 10;
  const std::string count = std::to_string(running);
  if (ones == 1 && tens != 11) return "Vorn: работает " + count + " туннель";
  if (ones >= 2 && ones <= 4 && (tens < 12 || tens > 14))
    return "Vorn: работают " + count + " туннеля";
  return "Vorn: работают " + count + " туннелей";
}

shell::StatusMenu::Look TrayLook(const std::vector<TrayTunnel>& tunnels) {
  using Look = shell::StatusMenu::Look;
  Look look = Look::Idle;
  for (const auto& t : tunnels) {
    // A tunnel that lost its session counts with the failed ones: it does not work either.
    if (t.status == "failed" || t.status == "reconnecting" ||
        (t.localDown && IsActiveStatus(t.status)))
      return Look::Attention;
    // Only remembered, as a later tunnel may still need attention. Connecting tunnels alone leave
    // the look Idle.
    if (t.status == "running") look = Look::Running;
  }
  return look;
}

shell::StatusMenu BuildTrayMenu(const std::vector<TrayTunnel>& tunnels,
                                const TrayActions& actions) {
  shell::StatusMenu menu;
  menu.look = TrayLook(tunnels);
  menu.tooltip = TrayTooltip(static_cast<std::size_t>(std::count_if(
      tunnels.begin(), tunnels.end(), [](const TrayTunnel& t) { return t.status == "running"; })));
  for (const auto& t : tunnels) {
    shell::StatusMenuItem entry;
    entry.label = TrayLabel(t);
    // The callbacks run after this loop is over, so they hold copies of the id and the action, not
    // references to the list.
    const std::int64_t id = t.id;
    shell::StatusMenuItem toggle;
    if (IsActiveStatus(t.status)) {
      toggle.label = "Остановить";
      toggle.call = [stop = actions.stop, id] { stop(id); };
    } else {
      toggle.label = "Запустить";
      toggle.call = [start = actions.start, id] { start(id); };
    }
    shell::StatusMenuItem copy{.label = "Скопировать адрес", .enabled = !t.publicURL.empty()};
    copy.copy = t.publicURL;
    shell::StatusMenuItem open{.label = "Открыть в браузере", .enabled = Opens(t.publicURL)};
    open.open = t.publicURL;
    entry.submenu = {std::move(toggle), std::move(copy), std::move(open)};
    menu.items.push_back(std::move(entry));
  }
  return menu;
}

}  // namespace vorn::app
