#include "app/autostart.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "util/paths.h"

namespace vorn::app {
namespace {

constexpr const char* kEntryName = "Vorn.desktop";

// One argument of an Exec line, as the Desktop Entry rules have it: quoted, with the
// characters the quoting reserves escaped and "%" doubled (a lone one starts a field
// code), then escaped again for the string value that holds the line.
std::string ExecArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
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

// A desktop entry is UTF-8 text of one line per key: no quoting carries a line break or
// another control character, and the desktop refuses a file that is not UTF-8.
bool FitsAnEntry(std::string_view program) {
  if (!g_utf8_validate_len(program.data(), program.size(), nullptr)) return false;
  return std::none_of(program.begin(), program.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// `program` for an error text: the characters an entry cannot carry shown as "?".
std::string Shown(std::string_view program) {
  gchar* valid = g_utf8_make_valid(program.data(), static_cast<gssize>(program.size()));
  std::string shown(valid);
  g_free(valid);
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return shown;
}

util::Error SystemError(const std::string& what, const std::string& path, int code) {
  return util::Error("autostart: " + what + " '" + path + "': " + std::strerror(code));
}

}  // namespace

util::Result<std::string> Autostart::EntryPath() {
  auto home = util::GetConfigHome();
  if (!home) return util::Fail(home.error());
  return (std::filesystem::path(*home) / "autostart" / kEntryName).string();
}

util::Result<std::string> Autostart::EntryText(std::string_view program) {
  if (program.empty()) return util::Fail("autostart: the program's path is unknown");
  if (!FitsAnEntry(program)) {
    return util::Fail("autostart: the program's path '" + Shown(program) +
                      "' holds a line break, another control character or bytes that are not "
                      "UTF-8, which a desktop entry cannot carry; move the program to a folder "
                      "whose path has none");
  }
  // Launchers look for the program before they turn "%%" back into "%", so a path that
  // holds one is started through env, which they find whatever the path.
  const std::string launcher = program.find('%') != std::string_view::npos ? "env " : "";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vorn Desktop\n"
         "Exec=" +
         launcher + ExecArgument(program) +
         // Behind the status icon, where the desktop shows one.
         " --hidden\n"
         "Icon=vorn-desktop\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

util::Status Autostart::Enable() const {
  // Refused before anything is written: a broken entry would be worse than none.
  auto text = EntryText(program_);
  if (!text) return util::Fail(text.error());
  auto path = EntryPath();
  if (!path) return util::Fail(path.error());
  const std::string folder = std::filesystem::path(*path).parent_path().string();
  if (auto made = util::MakeDirs(folder, 0700); !made) return made;

  // Written beside the entry and renamed over it: the desktop never reads half an entry.
  std::string temp = folder + "/.Vorn.desktop.XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return util::Fail(SystemError("cannot create", *path, errno));
  bool written = fchmod(fd, 0644) == 0 &&
                 write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size()) &&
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
