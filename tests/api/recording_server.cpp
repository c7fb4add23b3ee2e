/*
 * Accepts loopback connections and serves each on its own thread. The acceptor thread waits on the
 * listening socket and on a pipe that the destructor writes to. A connection thread reads the
 * head, then the body by its Content-Length, stores the request under the mutex, asks the handler
 * for a reply and sends it. Destruction joins the acceptor first and the connection threads after
 * it, so it waits for handlers that are still running.
 */
#include "api/recording_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace vorn::api::testing {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `buffer` holds `want` bytes or the peer stops; false on a closed socket.
bool ReadMore(int fd, std::string& buffer) {
  // Does a single recv per call, so callers loop until they have enough. Ten seconds without data
  // count as a failure too.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10'000) <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return true;
  }
  return false;
}

bool StreamWriter::Write(std::string_view bytes) {
  return SendAll(fd_, bytes);
}

bool StreamWriter::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, so less than one millisecond left already
    // counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) return false;
    if (r == 0) continue;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    // End of stream and a receive error both count as closed. A byte that does arrive is thrown
    // away and the wait goes on.
    if (n <= 0) return true;
  }
}

RecordingServer::RecordingServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so bind lets the system pick a free one, and getsockname reads
  // it back for Url.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("recording server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the listening socket and the stop pipe are ready for use by the thread.
  acceptor_ = std::thread([this] { Serve(); });
}

RecordingServer::~RecordingServer() {
  stopping_ = true;
  char b = 0;
  (void)!::write(stopPipe_[1], &b, 1);
  // The acceptor is the only thread that adds to connections_, so once it has ended the list can
  // be walked without the lock.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string RecordingServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> RecordingServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RecordingServer::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void RecordingServer::Serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Checked before accepting, so a connection that is pending at shutdown is not taken up.
    if (p[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] {
      HandleConnection(fd);
      ::close(fd);
    });
  }
}

void RecordingServer::HandleConnection(int fd) {
  std::string buffer;
  std::size_t headEnd;
  // The head may arrive in pieces. Bytes read past the blank line stay in the buffer as the start
  // of the body.
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd, buffer)) return;
  }
  RecordedRequest req;
  std::string_view head(buffer.data(), headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  // The target lies between the first and the last space. For "GET /v1/x HTTP/1.1" these are at 3
  // and 9, which leaves the 5 characters of "/v1/x".
  std::size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
  req.method = std::string(requestLine.substr(0, sp1));
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t contentLength = 0;
  // The head ends before its final line break, so the last header line finds no "\r\n", sets
  // lineEnd to npos and ends the loop after being handled.
  while (lineEnd != std::string_view::npos && lineEnd < head.size()) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    if (SameName(line.substr(0, colon), "Content-Length")) {
      contentLength = std::strtoul(std::string(value).c_str(), nullptr, 10);
    }
  }
  // This moves the bytes that head and requestLine point into; what is needed from them has been
  // copied to req by now.
  buffer.erase(0, headEnd + 4);
  while (buffer.size() < contentLength) {
    if (!ReadMore(fd, buffer)) return;
  }
  req.body = buffer.substr(0, contentLength);
  {
    // Stored before the handler runs, so a client that has its answer also finds its request in
    // Requests. The lock is released first, since a handler that calls Requests or Clear would
    // otherwise deadlock.
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  CannedReply reply;
  if (handler_) {
    reply = handler_(req);
  } else {
    reply.body = "{}";
  }
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n";
  // A streamed reply has no known length, so the client recognizes its end by the closing
  // connection.
  if (!reply.stream) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "\r\n";
  if (!reply.stream) out += reply.body;
  if (!SendAll(fd, out)) return;
  if (reply.stream) {
    StreamWriter writer(fd);
    reply.stream(writer);
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace vorn::api::testing
