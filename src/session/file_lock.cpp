/*
 * Runs a function under an exclusive flock, which holds off others that take the same lock. Do
 * creates the lock file's folder, opens the file, polls for the lock until the deadline or the end
 * of the context, and only then calls the function. DoLocked serves callers that may have no lock.
 */
#include "session/file_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "util/context.h"
#include "util/paths.h"
#include "util/private_path.h"

namespace vorn::session {
namespace {

// Closing the descriptor drops the flock, whatever way the scope is left.
class LockedFile {
 public:
  explicit LockedFile(int fd) : fd_(fd) {}
  ~LockedFile() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice.
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

 private:
  int fd_;
};

util::Error ErrnoError(std::string_view what) {
  return util::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

util::Status FileLock::Do(const std::function<util::Status()>& fn,
                          const util::ContextPtr& ctx) const {
  const auto fail = [this](const util::Error& cause) {
    return util::Fail(util::Error::Wrap(fmt::format("lock {}", path), cause));
  };
  if (ctx && ctx->Done()) return fail(*ctx->Err());
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto made = util::MakeDirs(dir, 0700); !made) return made;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto opened = util::OpenPrivateFile(path, O_RDWR);
  // Its error starts with the path already.
  if (!opened)
    return util::Fail(util::Error::WithCause("lock " + opened.error().Text(), opened.error()));
  const int fd = *opened;
  // Owns the descriptor from here on, so the failure returns in the loop close it too.
  LockedFile held(fd);

  while (true) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    // A signal interrupted the call: try again at once, without a pause.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(ErrnoError("flock"));
    const auto now = std::chrono::steady_clock::now();
    // Checked after a try, so even a zero time-out gets one attempt.
    if (now >= deadline) return fail(util::ErrDeadlineExceeded());
    // The last pause is cut to the time left: 50 ms before the deadline it sleeps 50 ms, not 100,
    // and then tries once more.
    const auto pause =
        std::min<std::chrono::steady_clock::duration>(kLockRetryInterval, deadline - now);
    // flock has no waiting form that a context could interrupt: the pauses between
    // tries are where a caller that gave up is let go.
    if (ctx) {
      if (ctx->WaitFor(pause)) return fail(*ctx->Err());
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  return fn();
}

FileLockPtr NewFileLock(std::string path) {
  return std::make_shared<const FileLock>(std::move(path));
}

util::Status DoLocked(const FileLockPtr& lock, const std::function<util::Status()>& fn,
                      const util::ContextPtr& ctx) {
  if (!lock) return fn();
  return lock->Do(fn, ctx);
}

}  // namespace vorn::session
