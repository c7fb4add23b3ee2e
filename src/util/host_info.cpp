/*
 * Describes the host from uname and a few text files under `root`. Only a failing uname call is an
 * error; a file that cannot be opened leaves its fields empty. Hostname and kernel fields come
 * from the running system whatever `root` is.
 */
#include "util/host_info.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "util/build.h"

namespace vorn::util {
namespace {

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return Trim(line);
}

// KEY=value lines; values may be quoted.
std::map<std::string, std::string> ReadOsRelease(const std::string& root) {
  std::map<std::string, std::string> out;
  // The second path is a fallback: the first file that opens is the only one read, and the two are
  // not merged.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(root + path);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos || line.starts_with('#')) continue;
      std::string value = Trim(line.substr(eq + 1));
      // The size check keeps a lone quote from counting as both ends. Escapes inside the quotes
      // stay as written.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      out[Trim(line.substr(0, eq))] = value;
    }
    break;
  }
  return out;
}

}  // namespace

Result<HostInfo> ReadHostInfo(const std::string& root) {
  struct utsname uts {};
  if (uname(&uts) != 0) {
    return Fail(std::string("failed to read host information: ") + std::strerror(errno));
  }
  HostInfo info;
  info.os = std::string(build::OS());
  info.hostname = uts.nodename;
  info.kernelVersion = uts.release;
  info.kernelArch = uts.machine;
  info.hostID = ReadFirstLine(root + "/etc/machine-id");
  // A missing file and a blank first line both lead here.
  if (info.hostID.empty()) info.hostID = ReadFirstLine(root + "/var/lib/dbus/machine-id");
  auto osRelease = ReadOsRelease(root);
  // Indexing the map gives an empty string for a key the file lacks.
  info.platform = osRelease["ID"];
  info.platformVersion = osRelease["VERSION_ID"];
  std::string like = osRelease["ID_LIKE"];
  // ID_LIKE may list several ids and the first is taken: "rhel fedora" gives "rhel".
  info.platformFamily = like.empty() ? info.platform : like.substr(0, like.find(' '));
  return info;
}

}  // namespace vorn::util
