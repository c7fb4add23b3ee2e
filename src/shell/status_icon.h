#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/status_menu.h"

namespace vorn::shell {

// The program's icon in the desktop's status area: a StatusNotifierItem through
// libayatana-appindicator, whose menu the library exports over D-Bus (dbusmenu). It is
// shown only where a status-icon host is, that is a StatusNotifierWatcher on the session
// bus; elsewhere there is no icon at all (no old-style tray icon in its place), and the
// window is then the only way to the program. Main thread only.
class StatusIcon {
 public:
  struct Handlers {
    std::function<void()> open;  // "Открыть Vorn"
    std::function<void()> quit;  // "Выйти"
    // Runs an entry's call off the window's thread.
    std::function<void(std::function<void()>)> run;
    std::function<void(const std::string& url)> openURL;
    // A host shows the icon (true) or, first or from then on, none does (false).
    std::function<void(bool shown)> hostChanged;
  };

  // `programName` names the item on the bus and its icons; `icon` is the program's PNG
  // image, from which the three looks are drawn. `hostChanged` may run before this
  // returns (no session bus).
  StatusIcon(const std::string& programName, const std::vector<unsigned char>& icon,
             Handlers handlers);
  ~StatusIcon();
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;

  void Show(const StatusMenu& menu);
  // Takes the icon off the panel for good: the program is ending.
  void Hide();
  // Whether a host shows the icon now.
  bool Shown() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::shell
