#include "session/callback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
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

// A server answering 200 "ok" on /callback.
std::shared_ptr<CallbackServer> StartServer(CallbackServerLimits limits) {
  auto server = CallbackServer::Listen(limits);
  if (!server) return nullptr;
  (*server)->Route("/callback", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  (*server)->Start();
  return *server;
}

constexpr std::string_view kRequest = "GET /callback HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Connections to the loopback `port` that the kernel has set up and nobody has accepted
// yet: the receive queue of a listening socket in /proc/net/tcp.
int WaitingForAccept(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddr, remoteAddr, state, queues;
    fields >> slot >> localAddr >> remoteAddr >> state >> queues;
    if (localAddr != local || state != "0A") continue;
    return static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return -1;
}

// Clients that connect and say nothing hold only as many descriptors of the server as
// it has workers; the rest wait in the system's queue, and each is taken up as soon as
// a connection ends.
TEST(CallbackServer, ConnectionsBeyondTheWorkersWaitUnaccepted) {
  CallbackServerLimits limits;
  limits.workers = 2;
  limits.requestDeadline = 1h;  // only the clients end their connections
  auto server = StartServer(limits);
  ASSERT_NE(server, nullptr);
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<Connection>(server->Port()));
    ASSERT_TRUE(idle.back()->Ok());
  }
  const auto until = std::chrono::steady_clock::now() + 30s;  // a hang guard
  while (WaitingForAccept(server->Port()) != 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(WaitingForAccept(server->Port()), 4) << "more than two connections accepted";

  // The third client asks; it is served once one of the first two has gone.
  ASSERT_TRUE(idle[2]->Send(kRequest));
  idle[0].reset();
  const std::string answer = idle[2]->ReadToEnd();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  server->Stop(0ms);
}

// The process runs out of descriptors while a connection waits: accept fails with
// EMFILE and keeps failing, with the listening socket readable all along. The server
// waits between tries instead of spinning, and serves the connection once descriptors
// are free again. In a child process, whose descriptor limit can be lowered alone.
TEST(CallbackServer, AcceptBacksOffWhileTheProcessIsOutOfDescriptors) {
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toChild[1]);
    close(toParent[0]);
    const auto say = [&](const std::string& text) {
      (void)!write(toParent[1], text.data(), text.size());
    };
    const auto hear = [&] {
      char c;
      return read(toChild[0], &c, 1) == 1;
    };
    auto server = StartServer({});
    if (!server) _exit(2);
    say(std::to_string(server->Port()) + "\n");
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> filler;
    for (int fd; (fd = dup(toParent[1])) >= 0;) filler.push_back(fd);
    if (errno != EMFILE) _exit(3);
    hear();  // the parent has connected and sent its request

    // What the server's threads use while accept cannot succeed.
    const auto cpuNow = [] {
      timespec ts{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
    };
    const long long before = cpuNow();
    std::this_thread::sleep_for(2s);
    const long long used = cpuNow() - before;
    for (int fd : filler) close(fd);
    say(std::to_string(used) + "\n");
    hear();  // until the parent is done
    server->Stop(0ms);
    _exit(0);
  }
  close(toChild[0]);
  close(toParent[1]);
  // Lines from the child, or "" once it has gone.
  const auto nextLine = [&] {
    std::string line;
    char c;
    while (read(toParent[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  };
  const std::string port = nextLine();
  ASSERT_FALSE(port.empty());
  Connection browser(std::stoi(port));
  ASSERT_TRUE(browser.Ok());
  ASSERT_TRUE(browser.Send(kRequest));
  (void)!write(toChild[1], "c", 1);

  const std::string used = nextLine();
  ASSERT_FALSE(used.empty()) << "the child ended early";
  // A loop that spins burns a core's worth of those two seconds, or on a machine busy
  // with other work at the very least a good share; a few tries a second cost under a
  // millisecond.
  EXPECT_LT(std::stoll(used), 50'000'000LL) << "CPU time (ns) over two seconds of EMFILE";
  const std::string answer = browser.ReadToEnd();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;

  close(toChild[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  close(toParent[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
}  // namespace vorn::session
