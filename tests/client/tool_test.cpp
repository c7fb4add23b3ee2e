// vorn-tunnel, the terminal mode, as a user runs it against the stand-in service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "client/loopback.h"
#include "support/standin_process.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

// vorn-tunnel in a process of its own, its standard error collected.
class TunnelProcess {
 public:
  // Starts the tool with the given variables and the sanitizer ones as its whole environment, so
  // other settings of the test's shell cannot change a result. Standard input and output go to
  // /dev/null; standard error goes into a pipe that WaitFor and Exit read.
  TunnelProcess(const std::vector<std::string>& flags, const std::vector<std::string>& env) {
    std::vector<std::string> args = {VORN_TUNNEL_BIN};
    args.insert(args.end(), flags.begin(), flags.end());
    // The pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars = env;
    // A sanitizer build's tool reads its suppressions (GLib's own threads) from these.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) vars.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    // Pointers are taken only once vars is complete, as a later push_back could move the strings.
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    int err[2];
    // With O_CLOEXEC the child inherits neither pipe end under its own number; the copy that dup2
    // makes as descriptor 2 does stay open across the exec.
    if (pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end, or reading would never reach end of file and the
    // last loop of Exit would block.
    close(err[1]);
    stderr_ = err[0];
  }
  // Covers a test that leaves early through a failed ASSERT while the tool still runs. After Exit,
  // pid_ is -1 and nothing is signalled; waitpid keeps a killed child from staying a zombie.
  ~TunnelProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stderr_ >= 0) close(stderr_);
  }

  // Reads standard error until `pattern` matches a line; the match's first group.
  std::string WaitFor(const std::string& pattern, std::chrono::milliseconds timeout = 20s) {
    std::regex re(pattern);
    // One deadline for the whole call, so a tool that keeps logging other lines cannot extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      std::size_t start = 0;
      // Looks at complete lines only: with "a\nb" collected, "a" is tried and "b" waits for its
      // newline. Each pass starts from the beginning, so a line that arrived during an earlier
      // wait for another pattern is still found.
      for (std::size_t nl; (nl = output_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::smatch m;
        std::string line = output_.substr(start, nl - start);
        // A line is handed out once, whatever the pattern, so a repeated wait for the same message
        // needs a new line. Its start offset can identify it because output_ is only ever appended
        // to.
        if (!seen_.contains(start) && std::regex_search(line, m, re)) {
          seen_.insert(start);
          // Without a group the whole match is returned, so callers can take an empty answer as
          // "not found".
          return m.size() > 1 ? m[1].str() : m[0].str();
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{stderr_, POLLIN, 0};
      // Reached only after the collected lines have been searched. A time-out gives the same empty
      // string as end of file or a read error below.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = read(stderr_, buf, sizeof buf);
      if (n <= 0) return "";
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }

  bool Signal(int signal) const { return kill(pid_, signal) == 0; }

  // Signals the process and returns its exit status (-1 when it did not exit normally).
  int Stop(int signal) {
    kill(pid_, signal);
    return Exit();
  }
  // The exit status; -1 when the process did not exit normally or was still running
  // after `timeout` (a hang detector: it is then killed).
  int Exit(std::chrono::milliseconds timeout = 30s) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // WNOHANG makes waitpid return 0 while the child runs, which is what allows a deadline; a
    // blocking wait would hang along with the tool.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        // Reaps the killed child and refills status, which now tells of a signal, so the result
        // below is -1.
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The id is reaped and may be given to another process, so the destructor must not signal it.
    pid_ = -1;
    // The process is gone: what is left in the pipe ends at end of file.
    char buf[4096];
    // Collects the last lines, which tests look for in Output() after the exit.
    for (ssize_t n; (n = read(stderr_, buf, sizeof buf)) > 0;)
      output_.append(buf, static_cast<std::size_t>(n));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stderr_ = -1;
  std::string output_;
  // Start offsets in output_ of the lines that WaitFor has already returned.
  std::set<std::size_t> seen_;
};

// Asks for "Connection: close" because the answer is read until the other side closes. A refused
// connection gives an empty string, which HttpGetOnceServed takes as a reason to try again.
std::string HttpGet(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  SendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string answer;
  RecvUntilClosed(fd, answer);
  close(fd);
  return answer;
}

// The reconnect is announced before the forwarding is asked for again, so the first
// visitors after it may find no tunnel yet: ask again until the page arrives.
std::string HttpGetOnceServed(int port, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string answer;
  while (std::chrono::steady_clock::now() < deadline) {
    answer = HttpGet(port);
    // The blank line that ends the headers is part of the search, so "hello" counts only as the
    // start of the body.
    if (answer.find("\r\n\r\nhello") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  // After a time-out this is the last answer received, and the caller's own check for the page
  // then fails on it.
  return answer;
}

class VornTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin.Running()); }
  // The complete environment of a tool process. The key is a parameter so that a test can also
  // pass one the service refuses.
  std::vector<std::string> Env(const std::string& key, const std::string& level = "info") {
    return {"VORN_ADDR=" + standin.BaseURL(), "VORN_API_KEY=" + key, "VORN_LOG_LEVEL=" + level,
            "PATH=/usr/bin:/bin"};
  }

  // Tests that expect a tunnel must pass this same key to Env.
  StandinProcess standin{{"--api-key", "tool-key"}};
  // Gives every visitor the same page once 4 bytes of a request are in; the Content-Length of 5 is
  // the length of "hello".
  LocalServer web{[](int fd) {
    RecvAtLeast(fd, 4);
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  }};
};

TEST_F(VornTunnelTest, PublishesALocalServerSurvivesANodeDropAndStopsOnSigint) {
  TunnelProcess tool({"--protocol", "http", "--local", std::to_string(web.Port())},
                     Env("tool-key"));
  // The group captures the public address, whose port the visitors below connect to.
  const std::string url =
      tool.WaitFor(R"(msg="Forwarding (http://127\.0\.0\.1:\d+) -> 127\.0\.0\.1:\d+")");
  ASSERT_FALSE(url.empty()) << tool.Output();
  EXPECT_NE(HttpGet(PortOf(url)).find("\r\n\r\nhello"), std::string::npos);

  standin.Control("POST", "tunnels/latest/drop");
  EXPECT_FALSE(tool.WaitFor(R"(msg="Connection restored: )").empty()) << tool.Output();
  // Uses the address from before the drop, so the restored tunnel has to be served on the same
  // port.
  EXPECT_NE(HttpGetOnceServed(PortOf(url)).find("\r\n\r\nhello"), std::string::npos);

  EXPECT_EQ(tool.Stop(SIGINT), 0) << tool.Output();
}

TEST_F(VornTunnelTest, ASecondSignalQuitsAtOnce) {
  TunnelProcess tool({"--protocol", "http", "--local", std::to_string(web.Port())},
                     Env("tool-key"));
  ASSERT_FALSE(tool.WaitFor(R"(msg="Forwarding )").empty()) << tool.Output();
  // Both arrive together: the second finds the orderly stop of the first still running.
  ASSERT_TRUE(tool.Signal(SIGSTOP));
  // A stopped process does not handle these two signals; they stay pending until SIGCONT.
  ASSERT_TRUE(tool.Signal(SIGINT));
  ASSERT_TRUE(tool.Signal(SIGTERM));
  ASSERT_TRUE(tool.Signal(SIGCONT));
  // That is 128 + 15 = 143, a status the tool exits with by itself. Had the signal killed it, Exit
  // would have returned -1.
  EXPECT_EQ(tool.Exit(), 128 + SIGTERM) << tool.Output();
  EXPECT_NE(tool.Output().find("Quitting at once on signal 15"), std::string::npos)
      << tool.Output();
}

TEST_F(VornTunnelTest, ASignalEndsTheRunWhateverItWaitsFor) {
  struct Case {
    const char* name;
    nlohmann::json fail;  // of v1/connect
    std::string waiting;  // a log line that shows the wait has begun
    int signal;
  } cases[] = {
      {"a connect answer that the service holds back",
       {{"path", "v1/connect"}, {"code", "InternalServerError"}, {"delay_ms", 60000}},
       R"(msg="TunnelClient is started")",
       SIGTERM},
      {"failed attempts and the pauses between them",
       {{"path", "v1/connect"}, {"code", "InternalServerError"}, {"times", -1}},
       R"(msg="Connection lost, reconnecting: )",
       SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.Control("POST", "fail", c.fail);
    TunnelProcess tool({"--protocol", "http", "--local", std::to_string(web.Port())},
                       Env("tool-key", "debug"));
    // The signal must not go out before the tool has reached the wait under test; the debug level
    // set above lets its detailed lines through.
    ASSERT_FALSE(tool.WaitFor(c.waiting).empty()) << tool.Output();
    // Exit gives up after 30 seconds and the held-back answer takes 60, so a tool that sat it out
    // would be killed and yield -1 instead of 0.
    EXPECT_EQ(tool.Stop(c.signal), 0) << tool.Output();
    EXPECT_NE(tool.Output().find("Stopping on signal " + std::to_string(c.signal)),
              std::string::npos)
        << tool.Output();
    // Takes the fault back so that it cannot reach into the next case.
    standin.Control("DELETE", "fail");
  }
}

TEST_F(VornTunnelTest, TheAnswerToATerminateRequestReachesTheNodeBeforeTheToolEnds) {
  // The tool ends the process right after "Tunnel was deleted"; the reply must not be
  // left in a queue. Several rounds, as the loss depended on timing.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TunnelProcess tool({"--protocol", "http", "--local", std::to_string(web.Port())},
                       Env("tool-key"));
    ASSERT_FALSE(tool.WaitFor(R"(msg="Forwarding )").empty()) << tool.Output();
    auto answer = standin.Call("POST", "tunnels/latest/terminate",
                               {{"reason", "deleted"}, {"want_reply", true}, {"close", false}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    // The default is false, so a body without "ok" fails too.
    EXPECT_EQ(answer.body.value("ok", false), true) << answer.body;
    // No signal is sent: the tool ends by itself, with 1 where an orderly stop on a signal gives
    // 0.
    EXPECT_EQ(tool.Exit(), 1);
    EXPECT_NE(tool.Output().find("Tunnel was deleted"), std::string::npos) << tool.Output();
  }
}

TEST_F(VornTunnelTest, ADatabaseTunnelNamesItsHandlerAndLogsTheAudit) {
  TunnelProcess tool(
      {"--protocol", "tcp", "--local", web.Address(), "--protocol-handler", "postgres"},
      Env("tool-key"));
  ASSERT_FALSE(tool.WaitFor(R"(msg="Forwarding tcp://)").empty()) << tool.Output();
  EXPECT_EQ(standin.Control("GET", "connects/last")["body"]["protocol_handler"], "postgres");
  EXPECT_EQ(standin.State()["tunnels"].back()["server_info"],
            nlohmann::json({{"protocol", "tcp"}, {"protocol_handler", "postgres"}}));
  // Each event should become one log line: the session start joins user and database as
  // "ann@shop", the query puts the user before its text.
  standin.Control(
      "POST", "tunnels/latest/audit",
      {{"events",
        {{{"type", "on-session-start"},
          {"event", {{"database_user", "ann"}, {"database_name", "shop"}}}},
         {{"type", "on-query"}, {"event", {{"database_user", "ann"}, {"query", "select 1"}}}}}}});
  EXPECT_FALSE(tool.WaitFor("Session started by user ann@shop").empty()) << tool.Output();
  EXPECT_FALSE(tool.WaitFor("ann: select 1").empty()) << tool.Output();
  EXPECT_EQ(tool.Stop(SIGINT), 0) << tool.Output();

  struct Case {
    std::vector<std::string> flags;
    std::string error;
  } refused[] = {
      {{"--protocol", "http", "--local", "8080", "--protocol-handler", "postgres"},
       "--protocol-handler needs --protocol tcp"},
      {{"--protocol", "tcp", "--local", "5432", "--protocol-handler", "mongo"},
       "--protocol-handler must be postgres, redis, mysql or kubernetes"},
  };
  for (const auto& c : refused) {
    TunnelProcess bad(c.flags, Env("tool-key"));
    // Status 2 stands for a command line or environment the tool cannot start with; a run that
    // ends with an error gives 1.
    EXPECT_EQ(bad.Exit(), 2);
    EXPECT_NE(bad.Output().find(c.error), std::string::npos) << bad.Output();
  }
}

TEST_F(VornTunnelTest, EndsWithTheErrorTextWhenTheServiceRefuses) {
  TunnelProcess wrongKey({"--protocol", "tcp", "--local", web.Address()}, Env("not-a-key"));
  EXPECT_EQ(wrongKey.Exit(), 1);
  // The expected text spans two lines, so it is searched in the whole output; WaitFor matches
  // within single lines.
  EXPECT_NE(wrongKey.Output().find("Error: Invalid or expired token\n  Code: Unauthorized"),
            std::string::npos)
      << wrongKey.Output();

  standin.Control("POST", "fail",
                  {{"path", "v1/connect"}, {"code", "PaymentRequired"}, {"error", "Plan limit"}});
  TunnelProcess refused({"--protocol", "tcp", "--local", web.Address()}, Env("tool-key"));
  // This refusal ends the tool, whereas InternalServerError from the same path keeps it
  // reconnecting in the signal test above.
  EXPECT_EQ(refused.Exit(), 1);
  EXPECT_NE(refused.Output().find("Error: Failed to get connection settings: Plan limit"),
            std::string::npos)
      << refused.Output();

  TunnelProcess noKey({"--protocol", "tcp", "--local", web.Address()}, Env(""));
  EXPECT_EQ(noKey.Exit(), 2);
  EXPECT_NE(noKey.Output().find("VORN_API_KEY"), std::string::npos);
}

}  // namespace
}  // namespace vorn::testing
