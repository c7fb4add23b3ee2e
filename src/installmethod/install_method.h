#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::installmethod {

// How the program was installed, and how the user gets a newer version.
struct InstallInfo {
  std::string Method;       // "apt", "dnf", "installer", "portable", "dmg", "unknown", ...
  std::string Command;      // shell command that upgrades the installation; may be empty
  std::string DownloadURL;  // the newest package to download; may be empty
  std::string DocsURL;      // the installation guide

  bool operator==(const InstallInfo&) const = default;
};

// What the detection looks at, so that every platform's rules can run anywhere.
struct System {
  std::string os;          // "linux", "windows", "darwin"
  std::string executable;  // the running program, symbolic links resolved when possible
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  std::function<std::optional<std::string>(const std::string& path)> readFile;
  // True when the command is found on the search path.
  std::function<bool(const std::string& command)> lookPath;
};

// This machine: the build's operating system and the real environment, files and PATH.
System currentSystem();

InstallInfo DetectDesktop(std::string_view package);
InstallInfo detectDesktop(const System& system, std::string_view package);
// Linux package installs, decided by the distribution.
InstallInfo packageMethod(const System& system, std::string_view package);
// ID and ID_LIKE words of os-release, lower case; "suse" added for any word that holds it.
std::vector<std::string> osReleaseIDs(const System& system);

// The installation guide every answer points at.
std::string DocsURL();

}  // namespace vorn::installmethod
