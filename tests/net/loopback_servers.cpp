/*
 * Implements the test servers on plain IPv4 sockets, with helpers that build addresses, open
 * listeners and read back the port the kernel chose. TcpListener and DnsResponder each run one
 * thread that polls in 20 ms steps, so that it notices the stop flag soon. Their destructors set
 * the flag, join the thread and then close the descriptors, so none is closed while the thread
 * still uses it. SilentListener has no thread: it relies on connections that nobody accepts.
 */
#include "net/loopback_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace vorn::testing {
namespace {

sockaddr_in Loopback(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad ip " + ip);
  return a;
}

// Needed after binding to port 0, where the kernel picks the port. The result is in host byte
// order.
std::uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int ListenOn(const std::string& ip, std::uint16_t port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Must be set before bind; it lets a fixed port be taken again while old connections to it are
  // in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  auto a = Loopback(ip, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on " + ip + ":" + std::to_string(port));
  }
  return fd;
}

// Starts a non-blocking connect; true when it completed within `wait`.
bool ConnectWithin(int fd, const sockaddr_in& to, std::chrono::milliseconds wait) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // A socket also becomes writable when its connect fails, so the pending error decides whether
  // the handshake succeeded.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

}  // namespace

TcpListener::TcpListener(const std::string& ip, std::uint16_t port) {
  fd_ = ListenOn(ip, port, 64);
  port_ = BoundPort(fd_);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The list needs no lock: this thread alone touches it until the destructor has joined the
      // thread.
      conns_.push_back(c);
      ++accepted_;
    }
  });
}

TcpListener::~TcpListener() {
  stop_ = true;
  thread_.join();
  for (int c : conns_) close(c);
  close(fd_);
}

SilentListener::SilentListener(const std::string& ip, std::uint16_t port) {
  fd_ = ListenOn(ip, port, 0);
  port_ = BoundPort(fd_);
  auto to = Loopback(ip, port_);
  // Fill the accept queue: once a handshake no longer completes, SYNs are dropped.
  for (int i = 0; i < 16; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Kept open even when the connect succeeds, since closing it could free the place it holds in
    // the queue.
    fillers_.push_back(c);
    if (!ConnectWithin(c, to, std::chrono::milliseconds(200))) {
      ready_ = true;
      break;
    }
  }
}

SilentListener::~SilentListener() {
  for (int c : fillers_) close(c);
  close(fd_);
}

std::uint16_t ClosedPort() {
  // Port 0 yields a port that was free a moment ago; closing the listener leaves nobody on it.
  int fd = ListenOn("127.0.0.1", 0, 1);
  std::uint16_t port = BoundPort(fd);
  close(fd);
  return port;
}

DnsResponder::DnsResponder(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = Loopback("127.0.0.1", 0);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("cannot bind DNS responder");
  }
  port_ = BoundPort(fd_);
  // Started last, because Serve reads the socket and the behaviour.
  thread_ = std::thread([this] { Serve(); });
}

DnsResponder::~DnsResponder() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

std::string DnsResponder::Address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void DnsResponder::Serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    unsigned char q[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // 17 bytes is the least a query can have: a 12-byte header, the zero byte of an empty name,
    // and 4 bytes of type and class. A failed read gives -1 and is dropped here too.
    if (n < 17) continue;
    ++queries_;
    if (behaviour_.silent) continue;

    // Question: labels from offset 12, then type and class.
    std::string name;
    std::size_t i = 12;
    while (i < static_cast<std::size_t>(n) && q[i] != 0) {
      std::size_t len = q[i++];
      if (i + len > static_cast<std::size_t>(n)) break;
      if (!name.empty()) name += '.';
      for (std::size_t k = 0; k < len; ++k) name += static_cast<char>(std::tolower(q[i + k]));
      i += len;
    }
    // i stands on the zero byte that ends the name. For "a.test" the labels take 2 + 5 bytes from
    // offset 12, so i is 19 and the question ends at 24.
    std::size_t questionEnd = i + 1 + 4;
    if (questionEnd > static_cast<std::size_t>(n)) continue;
    std::uint16_t qtype = static_cast<std::uint16_t>(q[i + 1] << 8 | q[i + 2]);

    std::vector<std::string> addrs;
    auto it = behaviour_.records.find(name);
    // A known name asked for another type than A keeps an empty list and gets a reply without
    // answers or error, not NXDOMAIN.
    if (it != behaviour_.records.end() && qtype == 1) addrs = it->second;

    // Copying the query keeps its ID and question, which the client compares. Whatever followed
    // the question is cut off, so the authority and additional counts are zeroed below.
    std::vector<unsigned char> r(q, q + questionEnd);
    r[2] = static_cast<unsigned char>(0x80 | (q[2] & 0x79));  // QR, opcode, RD
    r[3] = static_cast<unsigned char>(0x80 | (it == behaviour_.records.end() ? 3 : 0));
    r[6] = 0;
    r[7] = static_cast<unsigned char>(addrs.size());
    r[8] = r[9] = r[10] = r[11] = 0;
    for (const auto& a : addrs) {
      in_addr ip{};
      inet_pton(AF_INET, a.c_str(), &ip);
      // The name is a pointer to offset 12, where the question's name starts; then come type A,
      // class IN, a TTL of 60 seconds and a length of 4.
      const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      r.insert(r.end(), rr, rr + sizeof rr);
      auto* b = reinterpret_cast<unsigned char*>(&ip);
      r.insert(r.end(), b, b + 4);
    }
    // Sleeps on the serving thread, so queries that arrive meanwhile wait as well.
    if (behaviour_.delay.count() > 0) std::this_thread::sleep_for(behaviour_.delay);
    sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace vorn::testing
