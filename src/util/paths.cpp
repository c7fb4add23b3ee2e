/*
 * Works out where configuration lives, creating directories on the way. GetConfigHome tries the
 * user's directory, then the system list, and calls MakeDirs for both, so asking for a path can
 * change the file system. IsDefaultConfigHome only compares paths.
 */
#include "util/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "util/env.h"

namespace vorn::util {
namespace {

std::string HomeDir() {
  std::string home = env::StringOrDef("HOME", "");
  if (!home.empty()) return home;
  // Serves when HOME is unset or empty. getpwuid returns shared storage, so the path is copied out
  // at once.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "";
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The mode, less the umask, applies to each directory created; existing ones keep theirs. A
// failure leaves the parents already made in place.
Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Fail("mkdir: empty path");
  std::string current;
  std::stringstream parts(path);
  std::string part;
  // Splitting drops the leading slash, so it is put back to keep the path absolute: "/a/b" is made
  // as "/a", then "/a/b".
  if (path.front() == '/') current = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    if (!current.empty() && current.back() != '/') current += '/';
    current += part;
    // An existing name is accepted, as parents often exist already; the check below then rejects
    // it if it is a plain file.
    if (mkdir(current.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail("mkdir " + current + ": " + std::strerror(errno));
    }
    if (!IsDirectory(current)) return Fail("mkdir " + current + ": not a directory");
  }
  return Ok();
}

Result<std::string> GetConfigHome() {
  std::string home = env::StringOrDef("XDG_CONFIG_HOME", "");
  // A relative value is treated as if it were unset.
  if (home.empty() || home.front() != '/') {
    std::string userHome = HomeDir();
    home = userHome.empty() ? "" : userHome + "/.config";
  }
  std::string firstError = "neither $XDG_CONFIG_HOME nor $HOME are defined";
  if (!home.empty()) {
    auto made = MakeDirs(home, 0700);
    if (made) return home;
    // If the fallback directories fail too, this error is the one reported; theirs are dropped.
    firstError = made.error().Text();
  }
  std::string dirs = env::StringOrDef("XDG_CONFIG_DIRS", "");
  if (dirs.empty()) dirs = "/etc/xdg";
  std::stringstream list(dirs);
  std::string dir;
  while (std::getline(list, dir, ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    if (IsDirectory(dir) || MakeDirs(dir, 0700)) return dir;
  }
  return Fail(firstError);
}

bool IsDefaultConfigHome() {
  std::string set = env::StringOrDef("XDG_CONFIG_HOME", "");
  if (set.empty() || set.front() != '/') return true;
  while (set.size() > 1 && set.back() == '/') set.pop_back();
  const std::string home = HomeDir();
  if (home.empty()) return false;
  std::error_code ec;
  // Resolves links and dots in the part of the path that exists and accepts a missing tail, so
  // different spellings compare equal even before the directory is created.
  const auto chosen = std::filesystem::weakly_canonical(set, ec);
  if (ec) return false;
  const auto usual = std::filesystem::weakly_canonical(home + "/.config", ec);
  return !ec && chosen == usual;
}

Result<std::string> GetDesktopConfigPath() {
  auto home = GetConfigHome();
  if (!home) return Fail(home.error());
  return (std::filesystem::path(*home) / "vorn-desktop").string();
}

}  // namespace vorn::util
