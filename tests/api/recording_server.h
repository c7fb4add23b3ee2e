#pragma once

// A loopback HTTP/1.1 server that records every request as it arrived on the socket
// (method, raw request target, header lines, body) and answers each from a handler.
// One request per connection; a streamed answer is written piece by piece.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::api::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: "/v1/domains/42?page=1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header (names compare without case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// The peer of a streamed answer.
class StreamWriter {
 public:
  explicit StreamWriter(int fd) : fd_(fd) {}
  bool Write(std::string_view bytes);
  // Waits until the client closes the connection; false after `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  int fd_;
};

struct CannedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the head goes out without a length and this writes the body; the
  // connection closes when it returns.
  std::function<void(StreamWriter&)> stream;
};

class RecordingServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;
  // Without a handler every request gets 200 and "{}".
  explicit RecordingServer(Handler handler = nullptr);
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::string Url() const;
  std::vector<RecordedRequest> Requests() const;
  void Clear();

 private:
  void Serve();
  void HandleConnection(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace vorn::api::testing
