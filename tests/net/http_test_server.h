#pragma once

// A real HTTP server on 127.0.0.1 (cpp-httplib) for tests of the HTTP layer and the API
// client. Register handlers on `server` before `Start`.

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace vorn::testing {

class HttpTestServer {
 public:
  HttpTestServer() = default;
  ~HttpTestServer() { Stop(); }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  httplib::Server server;

  void Start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (thread_.joinable()) {
      server.stop();
      thread_.join();
    }
  }
  int Port() const { return port_; }
  // "http://127.0.0.1:port"
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vorn::testing
