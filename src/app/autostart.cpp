#include "app/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "util/paths.h"

namespace vorn::app {
namespace {

constexpr const char* kEntryName = "Vorn.desktop";

// One argument of an Exec line: quoted, with the characters the quoting reserves
// escaped, then escaped again for the string value that holds the line.
std::string ExecArgument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

util::Error SystemError(const std::string& what, const std::string& path, int code) {
  return util::Error("autostart: " + what + " '" + path + "': " + std::strerror(code));
}

}  // namespace

std::string ProgramPath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

util::Result<std::string> Autostart::EntryPath() {
  auto home = util::GetConfigHome();
  if (!home) return util::Fail(home.error());
  return (std::filesystem::path(*home) / "autostart" / kEntryName).string();
}

std::string Autostart::EntryText(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vorn Desktop\n"
         "Exec=" +
         ExecArgument(program) +
         // Behind the status icon, where the desktop shows one.
         " --hidden\n"
         "Icon=vorn-desktop\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

util::Status Autostart::Enable() const {
  if (program_.empty()) return util::Fail("autostart: the program's path is unknown");
  auto path = EntryPath();
  if (!path) return util::Fail(path.error());
  const std::string folder = std::filesystem::path(*path).parent_path().string();
  if (auto made = util::MakeDirs(folder, 0700); !made) return made;

  // Written beside the entry and renamed over it: the desktop never reads half an entry.
  std::string temp = folder + "/.Vorn.desktop.XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return util::Fail(SystemError("cannot create", *path, errno));
  const std::string text = EntryText(program_);
  bool written = fchmod(fd, 0644) == 0 &&
                 write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 fsync(fd) == 0;
  int code = errno;
  if (close(fd) != 0 && written) {
    written = false;
    code = errno;
  }
  if (!written || rename(temp.c_str(), path->c_str()) != 0) {
    if (written) code = errno;
    unlink(temp.c_str());
    return util::Fail(SystemError("cannot create", *path, code));
  }
  return util::Ok();
}

util::Status Autostart::Disable() const {
  auto path = EntryPath();
  if (!path) return util::Fail(path.error());
  if (unlink(path->c_str()) != 0) return util::Fail(SystemError("cannot remove", *path, errno));
  return util::Ok();
}

bool Autostart::IsEnabled() const {
  auto path = EntryPath();
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::exists(*path, ec);
}

}  // namespace vorn::app
