#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace vorn::session {

using namespace std::chrono_literals;

// How long Do tries to take the lock, and how long it sleeps between tries.
inline constexpr std::chrono::milliseconds kLockTimeout = 30s;
inline constexpr std::chrono::milliseconds kLockRetryInterval = 100ms;

// An inter-process lock on a file: an exclusive flock taken by every Do on a handle of
// its own, so it excludes other processes and other Do calls of this process alike.
// The file is created on first use and never written, read or deleted.
class FileLock {
 public:
  explicit FileLock(std::string path, std::chrono::milliseconds timeout = kLockTimeout)
      : path(std::move(path)), timeout(timeout) {}

  // Runs `fn` while holding the lock and returns its result, or fails with
  // "lock <path>: <cause>" when the lock cannot be taken (within the time-out, and
  // before `ctx` ends: then the cause is the context's error). The lock is released on
  // every way out of `fn`.
  util::Status Do(const std::function<util::Status()>& fn,
                  const util::ContextPtr& ctx = nullptr) const;

  const std::string& Path() const { return path; }
  std::chrono::milliseconds Timeout() const { return timeout; }

 private:
  std::string path;
  std::chrono::milliseconds timeout;
};

using FileLockPtr = std::shared_ptr<const FileLock>;

FileLockPtr NewFileLock(std::string path);

// Runs `fn` under `lock`, or without any locking when there is no lock.
util::Status DoLocked(const FileLockPtr& lock, const std::function<util::Status()>& fn,
                      const util::ContextPtr& ctx = nullptr);

}  // namespace vorn::session
