/*
 * Turns SIGINT and SIGTERM into data read from a descriptor on a dedicated thread, so the stop
 * callback runs as ordinary code rather than inside a signal handler. Start blocks the signals,
 * opens a signalfd and an eventfd and starts the thread, where Run polls both. The destructor
 * wakes Run through the eventfd and joins it before closing either descriptor.
 */
#include "client/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "util/log.h"

namespace vorn::client {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

util::Error SystemError(const std::string& what, int err) {
  return util::Error("stop signals: " + what + ": " + std::system_category().message(err));
}

}  // namespace

util::Result<std::unique_ptr<StopSignals>> StopSignals::Start(std::function<void()> onStop) {
  const sigset_t set = StopSet();
  // Without the block a signal would take its default action and kill the process instead of
  // waiting for the signalfd.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return util::Fail(SystemError("block", rc));
  }
  const int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signalFd < 0) return util::Fail(SystemError("signalfd", errno));
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd < 0) {
    // close() may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(signalFd);
    return util::Fail(SystemError("eventfd", err));
  }
  // The object owns both descriptors from here on; if the thread cannot start, its destructor
  // closes them and skips the join.
  std::unique_ptr<StopSignals> signals(new StopSignals(signalFd, wakeFd, std::move(onStop)));
  try {
    signals->thread_ = std::thread([raw = signals.get()] { raw->Run(); });
  } catch (const std::system_error& e) {
    return util::Fail(util::Error(std::string("stop signals: ") + e.what()));
  }
  return signals;
}

StopSignals::StopSignals(int signalFd, int wakeFd, std::function<void()> onStop)
    : signalFd_(signalFd), wakeFd_(wakeFd), onStop_(std::move(onStop)) {}

StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of an overflow that never comes here.
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  ::close(wakeFd_);
  ::close(signalFd_);
}

void StopSignals::Run() {
  bool stopping = false;
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::Error("Signals are no longer taken: {}", std::system_category().message(errno));
      return;
    }
    // A signal that came before the wake still counts: the end of the program does not
    // swallow a second Ctrl-C given while it was under way.
    if (fds[0].revents == 0) {
      if (fds[1].revents != 0) return;
      continue;
    }
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int signal = static_cast<int>(info.ssi_signo);
    if (!stopping) {
      stopping = true;
      log::Info("Stopping on signal {} (once more to quit at once)", signal);
      // Runs on this thread, so a second signal is read only after the callback returns.
      onStop_();
      continue;
    }
    log::Warn("Quitting at once on signal {}", signal);
    std::fflush(stderr);
    // Skips destructors and exit handlers, which could wait on the stop under way; SIGINT, number
    // 2, gives status 130.
    std::_Exit(128 + signal);
  }
}

}  // namespace vorn::client
