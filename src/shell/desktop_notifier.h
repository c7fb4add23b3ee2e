#pragma once

#include <memory>
#include <string>

#include "shell/notice.h"

namespace vorn::shell {

// Shows notices through the desktop's notification service (org.freedesktop.Notifications
// on the session bus). Without a session bus it shows nothing and starts none.
class DesktopNotifier {
 public:
  // `appName` is shown as the sender; `desktopEntry` names the launcher (and its icon).
  DesktopNotifier(std::string appName, std::string desktopEntry);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Sends the notice and returns without waiting for the bus or the service. Its texts may
  // come from the service and are sent as plain text: made valid UTF-8, shortened, and
  // escaped for a server that reads bodies as markup. The first notice connects to the
  // bus; it and the ones sent meanwhile go out once connected.
  // Connecting and the service's answer are handled by the main context of the thread
  // that sent the first notice (the window's loop), so call it from that thread only.
  void Send(const Notice& notice);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn::shell
