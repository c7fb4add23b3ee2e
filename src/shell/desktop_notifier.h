#pragma once

#include <mutex>
#include <string>

#include "shell/notice.h"

typedef struct _GDBusConnection GDBusConnection;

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

  // Sends the notice and returns without waiting for the service; a failure is logged
  // from the calling thread's main context once the service has answered.
  void Send(const Notice& notice);

 private:
  GDBusConnection* bus();

  std::string appName_;
  std::string desktopEntry_;
  std::mutex mu_;
  GDBusConnection* bus_ = nullptr;
  bool triedBus_ = false;
};

}  // namespace vorn::shell
