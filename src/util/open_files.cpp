/*
 * Reads the limits and lifts the soft one to the hard one, which needs no privilege; a failing
 * call ends in a warning, and the caller gets no error.
 */
#include "util/open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "util/log.h"

namespace vorn::util {

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::Warn("Cannot read the open-file limit: {}", std::strerror(errno));
    return;
  }
  if (limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  // Only the soft limit changes; the hard limit is passed back as read.
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::Warn("Cannot raise the open-file limit: {}", std::strerror(errno));
    return;
  }
  log::Debug("Open-file limit raised from {} to {}", before, limit.rlim_cur);
}

}  // namespace vorn::util
