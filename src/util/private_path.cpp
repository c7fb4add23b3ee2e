#include "util/private_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "util/log.h"

namespace vorn::util {
namespace {

enum class Kind { Folder, File };

// The user's login name, or the uid as text for a user the system does not know.
std::string LoginName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

Error NotYours(const std::string& path, uid_t owner, Kind kind) {
  const std::string me = LoginName(geteuid());
  return Error(fmt::format(
      "{}: belongs to user {} (uid {}), not to you ({}): remove or rename it, or make it yours "
      "with \"sudo chown {}{} {}\", then start again",
      path, LoginName(owner), owner, me, kind == Kind::Folder ? "-R " : "", me, path));
}

Error NotAPlainFile(const std::string& path) {
  return Error(fmt::format("{}: not a plain file: remove it, then start again", path));
}

Error SystemError(const std::string& path, const char* call) {
  return Error(fmt::format("{}: {}: {}", path, call, std::strerror(errno)));
}

// Checks what `fd` (opened at `path`) refers to, and closes it to others.
Status Secure(int fd, const std::string& path, Kind kind) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(SystemError(path, "stat"));
  if (kind == Kind::File && !S_ISREG(st.st_mode)) return Fail(NotAPlainFile(path));
  if (st.st_uid != geteuid()) return Fail(NotYours(path, st.st_uid, kind));
  if ((st.st_mode & 077) == 0) return Ok();
  const mode_t wanted = kind == Kind::Folder ? 0700 : 0600;
  if (fchmod(fd, wanted) != 0) {
    return Fail(fmt::format("{}: open to other users (mode {:04o}) and cannot be closed: {}", path,
                            st.st_mode & 07777, std::strerror(errno)));
  }
  log::Warn("{} was open to other users (mode {:04o}); it is now {:04o}", path, st.st_mode & 07777,
            wanted);
  return Ok();
}

// An open that failed: another user's folder or file usually cannot even be opened, and
// that is worth saying rather than "permission denied".
Error OpenFailed(const std::string& path, Kind kind) {
  const int err = errno;
  if (kind == Kind::File && err == ELOOP) {
    return Error(fmt::format("{}: a symbolic link, not a file: remove it, then start again", path));
  }
  if (kind == Kind::File && err == EISDIR) return NotAPlainFile(path);
  // A folder is followed like any link to it; a file never is.
  struct stat st {};
  const int found = kind == Kind::Folder ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  if (found == 0 && st.st_uid != geteuid()) return NotYours(path, st.st_uid, kind);
  errno = err;
  return SystemError(path, "open");
}

}  // namespace

Status EnsurePrivateFolder(const std::string& path) {
  int fd = -1;
  do {
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(OpenFailed(path, Kind::Folder));
  Status secured = Secure(fd, path, Kind::Folder);
  close(fd);
  return secured;
}

Result<int> OpenPrivateFile(const std::string& path, int flags) {
  // Non-blocking so that a fifo in its place fails the type check instead of hanging here.
  const int all = flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  do {
    fd = open(path.c_str(), all, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(OpenFailed(path, Kind::File));
  if (Status secured = Secure(fd, path, Kind::File); !secured) {
    close(fd);
    return Fail(secured.error());
  }
  // Back to blocking for the caller (flock and reads do not care, but its writes might).
  if (const int fl = fcntl(fd, F_GETFL); fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Status EnsurePrivateFile(const std::string& path) {
  auto fd = OpenPrivateFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  close(*fd);
  return Ok();
}

}  // namespace vorn::util
