/*
 * Connects a socket without blocking in connect(), so that a deadline or a cancelled context can
 * end the wait. ConnectSocket runs the whole course: StartConnect, poll until the socket reports,
 * FinishConnect. A caller that does its own polling can use the two halves directly, but then has
 * to keep the deadline itself, as neither half looks at it.
 */
#include "net/socket_connect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "util/context.h"

namespace vorn::net {

std::string ErrnoText(int err) {
  char buf[256] = {};
  // The GNU strerror_r returns the text, which need not be in `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out(text != nullptr ? text : "unknown error");
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

util::Error TimeoutError(std::string_view prefix) {
  return util::Error::WithCause(std::string(prefix) + ": i/o timeout", util::ErrDeadlineExceeded());
}

util::Error ContextEndedError(std::string_view prefix, const util::Context& ctx) {
  auto err = ctx.Err();
  // A deadline set on the context reads like the spec's own; any other end counts as canceled.
  if (err && util::Is(*err, util::ErrDeadlineExceeded())) return TimeoutError(prefix);
  return util::Error::WithCause(std::string(prefix) + ": operation was canceled",
                                util::ErrCanceled());
}

namespace {

void SetKeepAlive(int fd, std::chrono::seconds period) {
  if (period.count() <= 0) return;
  int on = 1;
  int secs = static_cast<int>(std::min<std::int64_t>(period.count(), 32767));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

bool SetBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

util::Result<PendingConnect> StartConnect(const SocketConnectSpec& spec) {
  PendingConnect pending;
  pending.prefix = "dial " + std::string(spec.network) + " " +
                   JoinHostPort(spec.ip.ToString(), std::to_string(spec.port));
  auto sysFail = [&](std::string_view op, int err) {
    return util::Fail(pending.prefix + ": " + std::string(op) + ": " + ErrnoText(err));
  };
  pending.conn = Conn(::socket(spec.ip.Family(), spec.type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!pending.conn.Valid()) return sysFail("socket", errno);
  if (spec.type == SOCK_STREAM) SetKeepAlive(pending.conn.Fd(), spec.keepAlive);

  sockaddr_storage ss{};
  socklen_t len = spec.ip.ToSockaddr(spec.port, ss);
  // EINPROGRESS is the normal case for a stream. After EINTR the connect also goes on in the
  // background, so both leave `connected` false and the outcome is read later. A datagram socket
  // only records its peer and needs no wait.
  if (::connect(pending.conn.Fd(), reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    pending.connected = true;
  } else if (errno != EINPROGRESS && errno != EINTR) {
    return sysFail("connect", errno);
  }
  return pending;
}

util::Result<Conn> FinishConnect(PendingConnect pending) {
  auto sysFail = [&](std::string_view op, int err) {
    return util::Fail(pending.prefix + ": " + std::string(op) + ": " + ErrnoText(err));
  };
  if (!pending.connected) {
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    // While the connect is still under way SO_ERROR is 0, which would pass for success; hence the
    // wait that has to come first.
    if (::getsockopt(pending.conn.Fd(), SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) soErr = errno;
    if (soErr != 0) return sysFail("connect", soErr);
  }
  if (!SetBlocking(pending.conn.Fd())) return sysFail("fcntl", errno);
  return std::move(pending.conn);
}

util::Result<Conn> ConnectSocket(const CancelSignal& cancel, const SocketConnectSpec& spec) {
  const std::string prefix = "dial " + std::string(spec.network) + " " +
                             JoinHostPort(spec.ip.ToString(), std::to_string(spec.port));
  if (cancel.Done()) return util::Fail(ContextEndedError(prefix, *cancel.Context()));
  if (SteadyClock::now() >= spec.deadline) return util::Fail(TimeoutError(prefix));

  auto pending = StartConnect(spec);
  if (!pending) return util::Fail(pending.error());
  while (!pending->connected) {
    auto now = SteadyClock::now();
    if (now >= spec.deadline) return util::Fail(TimeoutError(prefix));
    // Rounded up, so that 0.3 ms left waits 1 ms instead of spinning with a wait of 0. The cap
    // keeps the value within int; the loop simply goes round again after it.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(spec.deadline - now).count();
    int waitMs = static_cast<int>(std::min<std::int64_t>(left, 60'000));
    pollfd fds[2] = {{pending->conn.Fd(), POLLOUT, 0}, {cancel.Fd(), POLLIN, 0}};
    nfds_t n = cancel.Fd() >= 0 ? 2 : 1;
    // Without a descriptor to wake poll, a cancel is only seen between waits, so they are kept to
    // 50 ms.
    if (n == 1) waitMs = std::min(waitMs, 50);
    int rc = ::poll(fds, n, waitMs);
    if (rc < 0 && errno != EINTR) return util::Fail(prefix + ": poll: " + ErrnoText(errno));
    // Looked at before the socket: a cancel wins even when the connect has just finished.
    if (cancel.Done()) return util::Fail(ContextEndedError(prefix, *cancel.Context()));
    // POLLERR and POLLHUP end the wait too; FinishConnect then fetches the reason.
    if (rc > 0 && fds[0].revents != 0) break;
  }
  return FinishConnect(std::move(*pending));
}

}  // namespace vorn::net
