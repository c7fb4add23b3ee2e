/*
 * Manages the single owner of a socket descriptor, where -1 means none, and describes both ends of
 * the connection as text.
 */
#include "net/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/ip_address.h"

namespace vorn::net {
namespace {

using NameFn = int (*)(int, sockaddr*, socklen_t*);

// Both address queries share this path through the function pointer. A missing descriptor, a
// failed call or an address that IpAddress can't take gives an empty string.
std::string Describe(int fd, NameFn fn) {
  if (fd < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fn(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  auto ip = IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (!ip) return {};
  std::uint16_t port = ss.ss_family == AF_INET
                           ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                           : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return JoinHostPort(ip->ToString(), std::to_string(port));
}

}  // namespace

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far, which would leak otherwise; the check above keeps
    // self-assignment from closing the live socket.
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int Conn::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second Close, such as the destructor's, do nothing.
    fd_ = -1;
  }
}

std::string Conn::LocalAddress() const {
  return Describe(fd_, ::getsockname);
}

std::string Conn::RemoteAddress() const {
  return Describe(fd_, ::getpeername);
}

}  // namespace vorn::net
