#include "shell/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "util/log.h"
#include "util/private_path.h"

namespace vorn::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr std::string_view kRaise = "raise";
constexpr std::string_view kAnswer = "ok\n";
// A request is one short line; anything longer is not from this program.
constexpr std::size_t kMaxRequest = 512;
constexpr std::size_t kMaxStartupID = 256;
// How long a later launch keeps trying: the running program may be between taking the
// lock and listening, or between closing its socket and releasing the lock.
constexpr auto kClaimDeadline = 5s;
constexpr auto kClaimRetry = 50ms;
// The pause after accept failed for want of descriptors or memory.
constexpr int kAcceptRetryMs = 200;
// How long either side gives the other for its whole line, from connecting or accepting.
constexpr auto kIOTimeout = 5s;

// The instance was stopped while a launch was still sending its request.
const util::Error& ErrStopped() {
  static const util::Error err = util::Error::Sentinel("stopped");
  return err;
}

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Writes are a few bytes into an empty socket buffer; the time-out only guards against
// a peer that stopped reading with its buffer full.
void SetWriteTimeout(int fd) {
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kIOTimeout).count();
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one line (without its end) of at most kMaxRequest bytes before `deadline`: one
// deadline for the whole line, or a peer sending a byte now and then could hold the
// connection for as long as it likes. Gives up when `wakeFd` (if any) becomes readable.
util::Result<std::string> ReadLine(int fd, Clock::time_point deadline, int wakeFd = -1) {
  std::string line;
  char c = 0;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return util::Fail("timed out");
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int ready = poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return util::Fail(ErrnoText("poll"));
    if (ready == 0) continue;  // the deadline, checked above
    if (wakeFd >= 0 && fds[1].revents != 0) return util::Fail(ErrStopped());
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return util::Fail(ErrnoText("read"));
    if (n == 0) return util::Fail("connection closed before the end of the line");
    if (c == '\n') return line;
    if (line.size() >= kMaxRequest) return util::Fail("line too long");
    line.push_back(c);
  }
}

// A start-up id is passed on to the window system; only a short printable one is kept.
std::string CleanStartupID(std::string_view id) {
  if (id.size() > kMaxStartupID) return {};
  for (char c : id) {
    if (c <= ' ' || c > '~') return {};
  }
  return std::string(id);
}

// Asks the program behind `socketPath` to show its window. False when nobody listens.
util::Result<bool> AskToRaise(const std::string& socketPath, const std::string& startupID) {
  sockaddr_un addr;
  if (!FillAddress(socketPath, addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Fail(ErrnoText("socket"));
  const auto deadline = Clock::now() + kIOTimeout;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;
  }
  SetWriteTimeout(fd);
  std::string request(kRaise);
  if (!startupID.empty()) request += " " + startupID;
  request += "\n";
  util::Result<std::string> reply =
      WriteAll(fd, request) ? ReadLine(fd, deadline) : util::Fail(ErrnoText("write"));
  close(fd);
  if (!reply) return util::Fail(reply.error());
  if (*reply + "\n" != kAnswer) return util::Fail("unexpected answer");
  return true;
}

// Binds the listening socket; -1 when the path does not fit a socket address, in which
// case the program still holds the lock but cannot be asked to show its window.
util::Result<int> Listen(const std::string& socketPath) {
  sockaddr_un addr;
  if (!FillAddress(socketPath, addr)) {
    log::Warn("Configuration folder path too long for {}, a second launch cannot show this window",
              kSocketName);
    return -1;
  }
  // Left behind by a program that crashed; the lock says nobody else uses it.
  unlink(socketPath.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Fail(ErrnoText("socket"));
  // The socket is owner-only from the moment it exists: a chmod by path afterwards would
  // leave a moment when others may connect, and could be sent elsewhere by a link. The
  // mask is the process's, so another thread creating a file meanwhile gets it too, which
  // only makes that file stricter (077 and not 0177: a folder made meanwhile stays usable).
  const mode_t oldMask = umask(077);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  const int bindErrno = errno;
  umask(oldMask);
  errno = bindErrno;
  if (!bound || listen(fd, 8) != 0) {
    auto err = util::Error(ErrnoText(socketPath.c_str()));
    close(fd);
    return util::Fail(err);
  }
  return fd;
}

}  // namespace

PrimaryInstance::PrimaryInstance(int lockFd, int listenFd, std::string socketPath)
    : lockFd_(lockFd), listenFd_(listenFd), socketPath_(std::move(socketPath)) {
  if (listenFd_ < 0) return;
  if (pipe2(wakeFds_, O_CLOEXEC) != 0) {
    log::Warn("Instance socket not served: {}", ErrnoText("pipe"));
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

PrimaryInstance::~PrimaryInstance() {
  Stop();
  for (int fd : wakeFds_) {
    if (fd >= 0) close(fd);
  }
  close(lockFd_);
}

void PrimaryInstance::Stop() {
  std::lock_guard lock(stopMu_);
  if (thread_.joinable()) {
    // Never read: once written the pipe stays readable and every wait of the thread ends.
    char byte = 0;
    (void)!write(wakeFds_[1], &byte, 1);
    thread_.join();
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(socketPath_.c_str());
    listenFd_ = -1;
  }
}

void PrimaryInstance::OnRaise(std::function<void(const std::string&)> raise) {
  std::lock_guard lock(mu_);
  raise_ = std::move(raise);
}

void PrimaryInstance::serve() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::Warn("Instance socket: {}", ErrnoText("poll"));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int conn = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // A busy tunnel can use up the process's descriptors: the launch stays queued and
      // the socket readable, and trying again at once would spin until one is free.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd wake{wakeFds_[0], POLLIN, 0};
        if (poll(&wake, 1, kAcceptRetryMs) > 0) return;
      }
      continue;
    }
    answer(conn);
    close(conn);
  }
}

void PrimaryInstance::answer(int conn) {
  const auto deadline = Clock::now() + kIOTimeout;
  SetWriteTimeout(conn);
  auto line = ReadLine(conn, deadline, wakeFds_[0]);
  if (!line && util::Is(line.error(), ErrStopped())) return;
  if (!line) {
    log::Warn("Instance socket: bad request: {}", line.error().Text());
    return;
  }
  std::string_view request = *line;
  if (!request.starts_with(kRaise) ||
      (request.size() > kRaise.size() && request[kRaise.size()] != ' ')) {
    log::Warn("Instance socket: unknown request");
    return;
  }
  std::string startupID =
      CleanStartupID(request.size() > kRaise.size() ? request.substr(kRaise.size() + 1) : "");
  std::function<void(const std::string&)> raise;
  {
    std::lock_guard lock(mu_);
    raise = raise_;
  }
  log::Info("Another launch asked to show the window");
  if (raise) raise(startupID);
  (void)WriteAll(conn, kAnswer);
}

util::Result<std::unique_ptr<PrimaryInstance>> InstanceClaim::Claim(const std::string& folder,
                                                                    Mode mode,
                                                                    const std::string& startupID) {
  const std::string lockPath = (std::filesystem::path(folder) / kLockName).string();
  const std::string socketPath = (std::filesystem::path(folder) / kSocketName).string();
  auto opened = util::OpenPrivateFile(lockPath, O_RDWR);
  if (!opened) return util::Fail(opened.error());
  const int lockFd = *opened;

  const auto deadline = std::chrono::steady_clock::now() + kClaimDeadline;
  std::string lastError = "it does not answer";
  while (true) {
    if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      auto listenFd = Listen(socketPath);
      if (!listenFd) {
        close(lockFd);
        return util::Fail(
            util::Error::Wrap("failed to listen for other launches", listenFd.error()));
      }
      return std::unique_ptr<PrimaryInstance>(new PrimaryInstance(lockFd, *listenFd, socketPath));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      auto err = util::Error(ErrnoText(lockPath.c_str()));
      close(lockFd);
      return util::Fail(err);
    }
    if (mode == Mode::Exclusive) {
      close(lockFd);
      return util::Fail("another Vorn Desktop is running with the configuration folder " + folder);
    }
    if (mode == Mode::Quiet) {
      close(lockFd);
      return nullptr;
    }
    auto asked = AskToRaise(socketPath, startupID);
    if (asked && *asked) {
      close(lockFd);
      return nullptr;
    }
    if (!asked) lastError = asked.error().Text();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kClaimRetry);
  }
  close(lockFd);
  return util::Fail("another Vorn Desktop is running with the configuration folder " + folder +
                    " and cannot show its window: " + lastError);
}

}  // namespace vorn::shell
