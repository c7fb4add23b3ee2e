/*
 * Works out how the desktop program was installed and returns a matching upgrade command or
 * download link, along with the documentation address. The operating system and executable path
 * decide first; on Linux, a program at the packaged path leads on to the distribution's release
 * files, whose identifiers select the package manager. Questions about the machine go through a
 * System value, so the decision functions can run against any described system. Commands are only
 * returned as text, never run here.
 */
#include "installmethod/install_method.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/build.h"
#include "util/program_path.h"

namespace vorn::installmethod {
namespace {

// Small files only: os-release and the ALT marker are a few hundred bytes.
constexpr std::streamsize kMaxReleaseFileBytes = 64 * 1024;

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters because tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  const auto* const space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

std::string_view TrimQuotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return text;
}

// Identifiers are compared whole, so "debian-like" does not match "debian".
bool Has(const std::vector<std::string>& ids, std::initializer_list<std::string_view> any) {
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return std::find(any.begin(), any.end(), id) != any.end();
  });
}

std::string ReleasesSite() {
  return VORN_RELEASES_URL;
}

InstallInfo AltLinux(std::string_view package) {
  return {"apt-rpm", "sudo apt-get update && sudo apt-get install " + std::string(package), "",
          DocsURL()};
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(static_cast<std::size_t>(kMaxReleaseFileBytes), '\0');
  in.read(data.data(), kMaxReleaseFileBytes);
  // A file shorter than the buffer sets the end and fail flags, which is normal here, so only a
  // real read error counts. gcount then gives the true length; anything past 64 KiB is dropped.
  if (in.bad()) return std::nullopt;
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

bool OnSearchPath(const std::string& command) {
  // A name with a slash is a path and not a command to search for, so it is refused.
  if (command.empty() || command.find('/') != std::string::npos) return false;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry traditionally means the current directory.
    if (dir.empty()) dir = ".";
    auto candidate = std::filesystem::path(dir) / command;
    std::error_code ec;
    // The regular-file test is needed because directories can also pass X_OK. The error_code
    // overload makes a missing directory a plain no instead of an exception.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string DocsURL() {
  return std::string(VORN_DOCS_URL) + "/docs/guides/install/install-desktop/";
}

System currentSystem() {
  System system;
  system.os = std::string(build::OS());
  system.executable = util::ProgramPath();
  system.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  system.readFile = ReadSmallFile;
  system.lookPath = OnSearchPath;
  return system;
}

InstallInfo DetectDesktop(std::string_view package) {
  return detectDesktop(currentSystem(), package);
}

// Unset callbacks in `system` are tolerated: without readFile, no distribution is recognised and
// the method is "unknown".
InstallInfo detectDesktop(const System& system, std::string_view package) {
  if (system.os == "darwin") {
    return {"dmg", "", ReleasesSite() + "/desktop/latest/vorn-desktop_darwin-universal_latest.dmg",
            DocsURL()};
  }
  if (system.os == "windows") {
    // Slashes and case are evened out first, so "C:\Program Files\App" is searched as "c:/program
    // files/app". The method found also forms part of the archive name, so renaming one changes
    // the download link.
    std::string path = system.executable;
    std::replace(path.begin(), path.end(), '\\', '/');
    // Also matches "Program Files (x86)".
    std::string method =
        Lower(path).find("/program files") != std::string::npos ? "installer" : "portable";
    return {method, "",
            ReleasesSite() + "/desktop/latest/vorn-desktop_windows-amd64_" + method + "_latest.zip",
            DocsURL()};
  }
  // The path must match exactly; a copy run from elsewhere was not placed there by a package, so
  // no package command is offered.
  if (system.os == "linux" && system.executable == "/usr/bin/vorn-desktop") {
    return packageMethod(system, package);
  }
  return {"unknown", "", "", DocsURL()};
}

InstallInfo packageMethod(const System& system, std::string_view package) {
  // The marker file is tried before the identifiers, so its presence decides even if os-release
  // names another family.
  if (system.readFile && system.readFile("/etc/altlinux-release")) return AltLinux(package);
  const std::string pkg(package);
  auto ids = osReleaseIDs(system);
  // Derived distributions are matched through ID_LIKE: ID=custom with ID_LIKE="ubuntu debian"
  // gives apt. The first family that matches wins, so the order of these tests matters.
  if (Has(ids, {"debian", "ubuntu"})) {
    return {"apt", "sudo apt update && sudo apt install --only-upgrade " + pkg, "", DocsURL()};
  }
  if (Has(ids, {"rhel", "fedora", "centos"})) {
    // Without dnf on the search path, or without a lookPath callback, the answer falls back to
    // yum.
    if (system.lookPath && system.lookPath("dnf")) {
      return {"dnf", "sudo dnf upgrade -y --refresh " + pkg, "", DocsURL()};
    }
    return {"yum", "sudo yum clean expire-cache && sudo yum update -y " + pkg, "", DocsURL()};
  }
  if (Has(ids, {"suse"})) {
    return {"zypper", "sudo zypper refresh && sudo zypper update -y " + pkg, "", DocsURL()};
  }
  // This catches a system that names itself in os-release but lacks the marker file.
  if (Has(ids, {"altlinux"})) return AltLinux(package);
  if (Has(ids, {"arch"})) return {"pacman", "sudo pacman -Syu " + pkg, "", DocsURL()};
  return {"unknown", "", "", DocsURL()};
}

std::vector<std::string> osReleaseIDs(const System& system) {
  std::optional<std::string> text;
  if (system.readFile) {
    text = system.readFile("/etc/os-release");
    // The second location is read only when the first cannot be; the two are not merged.
    if (!text) text = system.readFile("/usr/lib/os-release");
  }
  std::vector<std::string> ids;
  if (!text) return ids;
  std::istringstream lines(*text);
  for (std::string raw; std::getline(lines, raw);) {
    std::string_view line = TrimSpace(raw);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    // Whole keys are compared, so VERSION_ID is not taken for ID.
    if (key != "ID" && key != "ID_LIKE") continue;
    std::istringstream words(Lower(TrimQuotes(line.substr(eq + 1))));
    for (std::string word; words >> word;) {
      // The test comes before the move, which leaves `word` unspecified. An extra plain "suse"
      // follows each name containing it, so "opensuse-leap" yields "opensuse-leap" and "suse" and
      // the whole-word match in packageMethod succeeds. Duplicates do no harm there.
      bool suse = word.find("suse") != std::string::npos;
      ids.push_back(std::move(word));
      if (suse) ids.emplace_back("suse");
    }
  }
  return ids;
}

}  // namespace vorn::installmethod
