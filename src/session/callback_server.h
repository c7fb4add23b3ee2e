#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vorn::session {

using namespace std::chrono_literals;

struct CallbackServerLimits {
  // From the moment a connection is accepted until its whole request (head and body) has
  // been read. One deadline for all of it rather than a time-out per read: a client that
  // sends a byte every few seconds would otherwise hold a worker for as long as it likes.
  std::chrono::milliseconds requestDeadline = 10s;
  // For each write of the answer.
  std::chrono::milliseconds writeTimeout = 10s;
  // Connections open at once, each served by a worker of its own; a browser opens few.
  // Further ones wait in the system's listen queue until one has ended, rather than each
  // holding a descriptor of this process.
  std::size_t workers = 4;
  std::size_t maxBodyBytes = 64 * 1024;
};

// The loopback HTTP server of a browser sign-in: cpp-httplib parses and routes the
// requests, this class owns the socket, the workers and the deadlines. One request per
// connection.
class CallbackServer {
 public:
  // Listens on 127.0.0.1, on a port the system picks. Errors name the failing call
  // ("bind: address already in use").
  static util::Result<std::shared_ptr<CallbackServer>> Listen(CallbackServerLimits limits = {});
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int Port() const { return port_; }

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // `handler` answers every method on `path`; other paths get 404. Before Start.
  void Route(const std::string& path, const Handler& handler);

  // Starts accepting and serving on threads of the server's own.
  void Start();

  // Stops accepting at once, lets the connections already accepted finish for up to
  // `grace`, then cuts the rest off. Returns once every thread of the server has ended.
  // Later calls do nothing.
  void Stop(std::chrono::milliseconds grace);

 private:
  // cpp-httplib's request parsing and routing, without its accept loop.
  class Router;

  struct Accepted {
    int fd;
    std::chrono::steady_clock::time_point deadline;
  };

  CallbackServer(int listenFd, int wakeFd, int port, CallbackServerLimits limits);
  void AcceptLoop();
  void WorkLoop();
  void Serve(const Accepted& conn);

  const int listenFd_;
  const int wakeFd_;  // eventfd that wakes the accept loop for Stop
  const int port_;
  const CallbackServerLimits limits_;
  std::unique_ptr<Router> router_;

  std::mutex mu_;
  std::condition_variable cv_;  // a new connection, a finished one, or stopping
  std::deque<Accepted> queue_;
  std::set<int> active_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread acceptThread_;
  std::vector<std::thread> workers_;
};

}  // namespace vorn::session
