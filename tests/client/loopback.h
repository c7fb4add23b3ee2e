/*
 * Gives tests real sockets to talk to: blocking helpers that send, receive and connect, and a
 * small threaded server. LocalServer accepts on one thread and runs the handler on another for
 * each connection, with the open descriptors and worker threads kept under one mutex. Its
 * destructor shuts the sockets down to wake blocked threads, then joins them.
 */
#pragma once

// Plain sockets on loopback for the tests: a local application with one handler per
// connection, and a visitor's side of a public port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {

// A send may take only part of the data, so the loop drops what went out and goes on with the
// rest. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
// the test.
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `want` bytes arrived, the peer closed, or `timeout` passed.
inline std::string RecvAtLeast(int fd, std::size_t want,
                               std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  // May hold more than `want`, as one recv takes up to 4096 bytes, or less after a close or
  // timeout, so callers check the size.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The time left is tested first because poll takes a negative timeout as no limit at all.
    // Measuring against a fixed deadline keeps a slow trickle of bytes from extending the wait.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads until the peer closes (true) or `timeout` passes (false).
inline bool RecvUntilClosed(int fd, std::string& out,
                            std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A receive error such as a reset also counts as closed. Whatever arrived before stays
    // appended to `out`.
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A connection to 127.0.0.1:port; -1 on failure.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

// The port of "http://127.0.0.1:1234" or "tcp://127.0.0.1:1234".
inline int PortOf(const std::string& url) {
  auto colon = url.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(url.c_str() + colon + 1);
}

// A local application: accepts on 127.0.0.1 (or a Unix socket path) and runs `handler`
// on a thread of its own for each connection; the handler owns nothing, the server
// closes the descriptor afterwards.
class LocalServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit LocalServer(Handler handler, const std::string& unixPath = "")
      : handler_(std::move(handler)) {
    if (unixPath.empty()) {
      listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // The port was left at 0, so the system picks a free one, and getsockname tells which.
      socklen_t len = sizeof a;
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      // Copies one byte less than the array holds; the zeroed struct supplies the terminator. The
      // unlink that follows removes a socket file left by an earlier run, which would make bind
      // fail.
      unixPath.copy(a.sun_path, sizeof a.sun_path - 1);
      ::unlink(unixPath.c_str());
      ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::listen(listen_, 64);
    // Started last, once the descriptor and port are set and the members declared after acceptor_
    // exist, because the thread uses them at once.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~LocalServer() {
    // Set before the shutdown, so that the accept it wakes finds the flag and leaves the loop. The
    // listening socket is closed only after the join, when no accept can be using it.
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    std::vector<std::thread> workers;
    {
      // Shutting the connections down ends handlers blocked in recv. The threads are moved out and
      // joined without the lock, since each worker needs it to take its descriptor off the list; a
      // handler has to return once its socket fails.
      std::lock_guard g(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  // Stays 0 for a server on a Unix socket path.
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }

  // Handlers for common local applications.
  static Handler Echo() {
    return [](int fd) {
      char buf[8192];
      while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
      }
    };
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      // Counted before the handler starts, so a test that has seen a reply also sees the
      // connection counted.
      ++accepted_;
      std::lock_guard g(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        handler_(fd);
        {
          std::lock_guard g2(mu_);
          // Taken off the list before the close: the system may reuse the number, and the
          // destructor would then shut down a stranger's descriptor.
          std::erase(open_, fd);
        }
        ::close(fd);
      });
    }
  }

  // Runs on several threads at once when connections overlap, so state it captures needs its own
  // protection.
  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

// Polls `pred` until it holds or `timeout` passes.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check, for a condition that came true during the final sleep.
  return pred();
}

}  // namespace vorn::testing
