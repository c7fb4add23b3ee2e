#pragma once

#include "util/error.h"

namespace vorn::app {

// The user's choice on the settings screen: closing the window leaves the program running
// behind its status icon. On unless turned off (setting "close_to_tray").
bool CloseToTrayEnabled();
util::Status SetCloseToTrayEnabled(bool enabled);

// True the first time the window is closed into the tray for this configuration, when the
// user is to be told that the program goes on; false ever after (setting
// "close_to_tray_told").
bool FirstCloseToTray();

}  // namespace vorn::app
