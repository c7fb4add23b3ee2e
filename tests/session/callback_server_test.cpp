#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "session/login.h"

namespace vorn::session {
namespace {

using namespace std::chrono_literals;

// A client socket on the callback server; closed when it goes.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Ok() const { return fd_ >= 0; }
  bool Send(std::string_view bytes) const {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything the server sends until it closes the connection; a hang guard of
  // `patience` (not a measure of speed).
  std::string ReadToEnd(std::chrono::milliseconds patience = 30s) const {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        out += "<no end in sight>";
        return out;
      }
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// Clients that send their request slowly, or not at all, as a hostile local program
// would: one per worker of the server, so that each of them could hold one for good.
class SlowClients {
 public:
  // `head` goes out at once, `trickle` one byte at a time, and then nothing more.
  SlowClients(int port, std::size_t count, std::string head, std::string trickle) {
    for (std::size_t i = 0; i < count; ++i) conns_.push_back(std::make_unique<Connection>(port));
    thread_ = std::thread([this, head = std::move(head), trickle = std::move(trickle)] {
      for (auto& c : conns_) c->Send(head);
      for (std::size_t i = 0; i < trickle.size() && !stop_; ++i) {
        for (auto& c : conns_) c->Send(std::string_view(&trickle[i], 1));
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
  }
  const std::vector<std::unique_ptr<Connection>>& Connections() const { return conns_; }

 private:
  std::vector<std::unique_ptr<Connection>> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(CallbackServer, SlowClientsAreCutOffAtTheRequestDeadlineAndTheBrowserIsServed) {
  // A byte every 50 ms, far within any per-read time-out, for longer than the test runs.
  const std::string endless(2000, 'a');
  const struct {
    const char* name;
    std::string head;
    std::string trickle;
  } cases[] = {
      {"request line one byte at a time", "", "GET /callback?state=" + endless},
      {"headers one byte at a time", "GET /callback HTTP/1.1\r\n", "X-Slow: " + endless},
      {"connected, sends nothing", "", ""},
      {"whole head, body one byte at a time",
       "POST /callback HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n", endless},
  };
  auto cli = api::Client::New("http://127.0.0.1:1");
  ASSERT_TRUE(cli);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CallbackServerLimits limits;
    limits.requestDeadline = 300ms;
    auto login = StartLogin(*cli, {"https://portal.example", "desktop", "v-test", "box"}, limits);
    ASSERT_TRUE(login) << login.error().Text();
    const int port = std::stoi((*login)->RedirectURI().substr(17));

    SlowClients slow(port, limits.workers, tc.head, tc.trickle);
    for (const auto& c : slow.Connections()) ASSERT_TRUE(c->Ok());

    // The browser comes back while every worker has a slow client.
    Connection browser(port);
    ASSERT_TRUE(browser.Ok());
    ASSERT_TRUE(
        browser.Send("GET /callback?state=wrong&code=c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string answer = browser.ReadToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_NE(answer.find("invalid state"), std::string::npos) << answer;

    // And each slow client was shown the door rather than left waiting.
    for (const auto& c : slow.Connections()) {
      EXPECT_EQ(c->ReadToEnd().find("<no end in sight>"), std::string::npos);
    }
    (*login)->Close();
  }
}

TEST(CallbackServer, CloseCutsOffARequestStillInProgress) {
  auto cli = api::Client::New("http://127.0.0.1:1");
  ASSERT_TRUE(cli);
  CallbackServerLimits limits;
  limits.requestDeadline = 1h;  // only Close can end it
  auto login = StartLogin(*cli, {"https://portal.example", "desktop", "v-test", "box"}, limits);
  ASSERT_TRUE(login) << login.error().Text();
  const int port = std::stoi((*login)->RedirectURI().substr(17));
  Connection stuck(port);
  ASSERT_TRUE(stuck.Send("GET /callback?state="));
  // Served, not queued: a worker is reading its head.
  Connection probe(port);
  ASSERT_TRUE(probe.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(probe.ReadToEnd().rfind("HTTP/1.1 404", 0), 0u);

  (*login)->Close();
  EXPECT_EQ(stuck.ReadToEnd(), "");
  Connection late(port);
  EXPECT_FALSE(late.Ok()) << "nothing listens after Close";
}

}  // namespace
}  // namespace vorn::session
