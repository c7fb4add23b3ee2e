#include "app/tray_settings.h"

#include "models/desktop_config.h"

namespace vorn::app {
namespace {

constexpr const char* kCloseToTray = "close_to_tray";
constexpr const char* kCloseToTrayTold = "close_to_tray_told";

}  // namespace

bool CloseToTrayEnabled() {
  auto stored = models::GetDesktopConfig(kCloseToTray);
  return !stored || stored->Value != "false";
}

util::Status SetCloseToTrayEnabled(bool enabled) {
  return models::UpdateOrCreateDesktopConfig(kCloseToTray, enabled ? "true" : "false");
}

bool FirstCloseToTray() {
  auto told = models::GetDesktopConfig(kCloseToTrayTold);
  if (told || !models::IsErrDesktopConfigNotExist(told.error())) return false;
  // Told once even if the mark cannot be stored: it is no more than a hint.
  (void)models::UpdateOrCreateDesktopConfig(kCloseToTrayTold, "true");
  return true;
}

}  // namespace vorn::app
