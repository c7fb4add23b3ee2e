/*
 * Runs a small HTTP server on the loopback interface with one accept thread and a fixed set of
 * workers. A connection goes from the accept loop into queue_, then to a worker that marks it in
 * active_, and through a stream with a deadline into httplib's parser and the routed handler. mu_
 * guards the queue, the active set and the stop flags. The order is Listen, Route, Start, Stop;
 * stopping_ ends accepting first, and stopped_ releases the workers after the grace period.
 */
#include "session/callback_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace vorn::session {
namespace {

using Clock = std::chrono::steady_clock;

// The pause after a failed accept, doubled on each failure in a row.
constexpr std::chrono::milliseconds kFirstAcceptBackoff{50};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

util::Error SystemError(const char* call) {
  return util::Error(std::string(call) + ": " + std::strerror(errno));
}

int MillisLeft(Clock::time_point deadline) {
  // Rounded up, so a remainder of 0.3 ms waits 1 ms instead of polling with 0 in a tight loop. The
  // lower bound matters because poll takes a negative time-out as endless.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for `events` on `fd` until `deadline`. Data that is already there is found even
// when the deadline has passed.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, MillisLeft(deadline));
    if (n > 0) return true;
    // A time-out before the deadline comes from the 60 s cap in MillisLeft, so the loop waits
    // again.
    if (n == 0 && Clock::now() >= deadline) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

void AddressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.sin_family != AF_INET) return;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) != nullptr) ip = text;
  port = ntohs(addr.sin_port);
}

// A connection whose reads all share one deadline.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int fd, Clock::time_point readDeadline, std::chrono::milliseconds writeTimeout)
      : fd_(fd), readDeadline_(readDeadline), writeTimeout_(writeTimeout) {}

  bool is_readable() const override { return WaitFor(fd_, POLLIN, readDeadline_); }
  bool is_writable() const override { return WaitFor(fd_, POLLOUT, Clock::now() + writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    ssize_t n;
    do {
      n = recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  Clock::time_point readDeadline_;
  std::chrono::milliseconds writeTimeout_;
};

}  // namespace

// process_request is not public in httplib::Server; the using-declaration opens it so that Serve
// can hand over a connection this class accepted itself.
class CallbackServer::Router : public httplib::Server {
 public:
  using httplib::Server::process_request;
};

util::Result<std::shared_ptr<CallbackServer>> CallbackServer::Listen(CallbackServerLimits limits) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Fail(SystemError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::optional<util::Error> failure;
  // The port is still 0 here, which asks the system for a free one; getsockname then writes the
  // chosen port into the same `addr`.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    failure = SystemError("bind");
  } else if (listen(fd, 16) != 0) {
    failure = SystemError("listen");
  } else if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    failure = SystemError("getsockname");
  }
  const int wake = failure ? -1 : eventfd(0, EFD_CLOEXEC);
  if (!failure && wake < 0) failure = SystemError("eventfd");
  if (failure) {
    close(fd);
    return util::Fail(*failure);
  }
  // With 0 workers the accept loop's test, 0 < 0, would never hold and nothing would be accepted.
  limits.workers = std::max<std::size_t>(limits.workers, 1);
  return std::shared_ptr<CallbackServer>(
      new CallbackServer(fd, wake, ntohs(addr.sin_port), limits));
}

CallbackServer::CallbackServer(int listenFd, int wakeFd, int port, CallbackServerLimits limits)
    : listenFd_(listenFd),
      wakeFd_(wakeFd),
      port_(port),
      limits_(limits),
      router_(std::make_unique<Router>()) {
  router_->set_payload_max_length(limits_.maxBodyBytes);
}

CallbackServer::~CallbackServer() {
  Stop(0ms);
  close(wakeFd_);
}

// Workers read the routing tables without a lock, so no route may be added once they run. Several
// workers may be inside `handler` at the same time.
void CallbackServer::Route(const std::string& path, const Handler& handler) {
  router_->Get(path, handler);
  router_->Post(path, handler);
  router_->Put(path, handler);
  router_->Patch(path, handler);
  router_->Delete(path, handler);
  router_->Options(path, handler);
}

void CallbackServer::Start() {
  std::lock_guard lock(mu_);
  if (stopping_ || acceptThread_.joinable()) return;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  for (std::size_t i = 0; i < limits_.workers; ++i) {
    workers_.emplace_back([this] { WorkLoop(); });
  }
}

void CallbackServer::AcceptLoop() {
  auto backoff = kFirstAcceptBackoff;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Only this thread adds connections, so the count cannot grow between this check and the
      // push below. With 4 workers, 1 queued and 3 active connections make it wait; the end of one
      // lets it go on.
      cv_.wait(lock, [&] { return stopping_ || queue_.size() + active_.size() < limits_.workers; });
      if (stopping_) return;
    }
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Nothing reads the eventfd, so once Stop has written to it, it stays readable, and both this
    // test and the pause below notice it.
    if (fds[1].revents != 0) return;
    const int conn = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // Out of descriptors or memory, the connection stays queued and the socket readable:
      // trying again at once would spin until something else frees one.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd wake{wakeFd_, POLLIN, 0};
        if (poll(&wake, 1, static_cast<int>(backoff.count())) > 0) return;
        // The pauses run 50, 100, 200, 400, 800 and then 1000 ms, until an accept succeeds.
        backoff = std::min(backoff * 2, kMaxAcceptBackoff);
      }
      continue;  // otherwise the client gave up already
    }
    backoff = kFirstAcceptBackoff;
    {
      std::lock_guard lock(mu_);
      queue_.push_back({conn, Clock::now() + limits_.requestDeadline});
    }
    cv_.notify_all();
  }
}

void CallbackServer::WorkLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !queue_.empty() || stopped_; });
    if (queue_.empty()) return;
    Accepted conn = queue_.front();
    queue_.pop_front();
    // Taken from the queue and marked active under one lock, so Stop's wait never finds the
    // connection in neither place.
    active_.insert(conn.fd);
    lock.unlock();
    Serve(conn);
    lock.lock();
    active_.erase(conn.fd);
    // Closed under the lock and after the erase: otherwise Stop could shut down a number the
    // system had already given to another descriptor.
    close(conn.fd);
    cv_.notify_all();
  }
}

void CallbackServer::Serve(const Accepted& conn) {
  DeadlineStream stream(conn.fd, conn.deadline, limits_.writeTimeout);
  bool closed = false;
  router_->process_request(stream, true, closed, nullptr);
  shutdown(conn.fd, SHUT_WR);
}

void CallbackServer::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // The accept loop waits either for a free worker or on its sockets.
  cv_.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t woken = ::write(wakeFd_, &one, sizeof one);
  // The accept thread must have ended before listenFd_ is closed, or it could go on polling a
  // number that has been reused.
  if (acceptThread_.joinable()) acceptThread_.join();
  // New connections are refused from here on.
  close(listenFd_);

  std::unique_lock lock(mu_);
  const auto until = Clock::now() + grace;
  cv_.wait_until(lock, until,
                 [&] { return workers_.empty() || (queue_.empty() && active_.empty()); });
  // What is left after the grace period is cut off: queued connections are never read,
  // a request in progress fails at its next read or write.
  for (const Accepted& conn : queue_) close(conn.fd);
  queue_.clear();
  // Shut down rather than closed: the worker still owns the descriptor and closes it once its
  // request has ended.
  for (int fd : active_) shutdown(fd, SHUT_RDWR);
  stopped_ = true;
  lock.unlock();
  cv_.notify_all();
  // The lock is released because a worker needs mu_ to finish. A handler busy without I/O is not
  // interrupted, so this can outlast the grace period. A handler must not call Stop, since its
  // thread cannot join itself.
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

}  // namespace vorn::session
