#pragma once

// Small servers on 127.0.0.0/8 for tests of the network layer: a TCP listener that
// accepts, one that never completes a handshake, and a UDP DNS responder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {

// Accepts connections on `ip`:port (port 0: any) and keeps them open until destroyed.
class TcpListener {
 public:
  explicit TcpListener(const std::string& ip = "127.0.0.1", std::uint16_t port = 0);
  ~TcpListener();
  std::uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;
  std::thread thread_;
};

// A listener whose accept queue is full, so that new connection attempts get no answer.
class SilentListener {
 public:
  explicit SilentListener(const std::string& ip = "127.0.0.1", std::uint16_t port = 0);
  ~SilentListener();
  std::uint16_t Port() const { return port_; }
  bool Ready() const { return ready_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::vector<int> fillers_;
};

// A port on which nothing listens (connections are refused).
std::uint16_t ClosedPort();

// Answers A queries over UDP from a table; names not in it get NXDOMAIN.
class DnsResponder {
 public:
  struct Behaviour {
    std::map<std::string, std::vector<std::string>> records;  // name -> IPv4 addresses
    std::chrono::milliseconds delay{0};
    bool silent = false;  // reads queries, never answers
  };
  explicit DnsResponder(Behaviour behaviour);
  ~DnsResponder();
  std::string Address() const;  // "127.0.0.1:port"
  int Queries() const { return queries_.load(); }

 private:
  void Serve();
  Behaviour behaviour_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace vorn::testing
