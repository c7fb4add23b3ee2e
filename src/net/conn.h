#pragma once

#include <string>

namespace vorn::net {

// An open, connected socket. Owns its descriptor (closed on destruction unless
// released). The descriptor is in blocking mode.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& other) noexcept : fd_(other.Release()) {}
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Hands the descriptor to the caller, who closes it from then on.
  int Release();
  void Close();

  // "ip:port" of each end ("[v6]:port" for IPv6); empty when unknown.
  std::string LocalAddress() const;
  std::string RemoteAddress() const;

 private:
  int fd_ = -1;
};

}  // namespace vorn::net
