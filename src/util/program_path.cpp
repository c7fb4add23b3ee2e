#include "util/program_path.h"

#include <cerrno>
#include <filesystem>
#include <string_view>

namespace vorn::util {

std::string ExecutableOf(const std::string& link) {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink(link, ec).string();
  if (ec) return {};
  // The kernel marks a file that no longer has the name it ran under. A file can also be
  // named so itself: the mark is taken off only when the whole text names nothing.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted) &&
      !std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    path.resize(path.size() - kDeleted.size());
  return path;
}

const std::string& ProgramPath() {
  static const std::string path = [] {
    std::string own = ExecutableOf("/proc/self/exe");
    if (!own.empty()) return own;
    // Without /proc the name it was started by is all there is.
    std::error_code ec;
    return std::filesystem::absolute(program_invocation_name, ec).string();
  }();
  return path;
}

}  // namespace vorn::util
