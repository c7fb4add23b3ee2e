#pragma once

#include <string>

namespace vorn::app {

// Read from the environment once, when first asked (the entry point asks first), and
// never changed afterwards.
struct ProcessSettings {
  std::string serviceAddr;       // VORN_ADDR, or the built-in portal address
  std::string desktopUserAgent;  // "Vorn-Desktop/<version>"
  bool debug = false;            // DEBUG: open the web inspector
};

const ProcessSettings& Settings();

// Computes the values from the current environment (also applies VORN_LOG_LEVEL).
ProcessSettings ReadProcessSettings();

}  // namespace vorn::app
