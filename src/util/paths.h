#pragma once

#include <string>

#include "util/error.h"

namespace vorn::util {

// The user's configuration home: $XDG_CONFIG_HOME when absolute, else ~/.config.
// It is created (0700) when missing; when that fails the first entry of
// $XDG_CONFIG_DIRS (default /etc/xdg) that exists or can be created is used.
Result<std::string> GetConfigHome();

// Whether the configuration home is the user's usual one (~/.config): $XDG_CONFIG_HOME
// is unset, relative, or names that same folder.
bool IsDefaultConfigHome();

// "vorn-desktop" inside the configuration home.
Result<std::string> GetDesktopConfigPath();

// Creates `path` and its missing parents with `mode`.
Status MakeDirs(const std::string& path, unsigned mode);

}  // namespace vorn::util
