// The vorn-ssh-forward tool against sshd: prints the granted port, copies
// forwarded connections to the local address, and fails clearly on bad input.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <cstdio>
#include <thread>

#include "sshd_server.h"
#include "test_support.h"

namespace vorn::ssh::testing {
namespace {

using asio::ip::tcp;

// A running child and the read ends of its stdout and stderr. Finish reaps the process and closes
// both; the defaults mean that no pipe could be made.
struct Tool {
  pid_t pid = -1;
  FILE* out = nullptr;
  int errFd = -1;
};

// Starts the tool with the password in its environment. A null password removes the variable, so
// one set for the test run itself does not reach the tool.
Tool StartTool(const std::vector<std::string>& args, const char* password) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  Tool t;
  t.pid = fork();
  if (t.pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    if (password != nullptr) {
      setenv("SSH_PASSWORD", password, 1);
    } else {
      unsetenv("SSH_PASSWORD");
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VORN_FORWARD_TOOL));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(VORN_FORWARD_TOOL, argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
  }
  // The parent's copies of the write ends must go, or reading would not see the end of the output
  // after the tool exits.
  close(out[1]);
  close(err[1]);
  t.out = fdopen(out[0], "r");
  t.errFd = err[0];
  return t;
}

// Returns the exit code, or -1 if a signal ended the tool, so a crash cannot pass for a clean
// exit. What the tool wrote to stderr is appended to err.
int Finish(Tool& t, std::string* err) {
  int status = 0;
  waitpid(t.pid, &status, 0);
  char buf[4096];
  ssize_t n;
  while ((n = read(t.errFd, buf, sizeof buf)) > 0) err->append(buf, static_cast<std::size_t>(n));
  fclose(t.out);
  close(t.errFd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Accepts until the acceptor fails, with a coroutine for each connection so that several can be
// open at once. The acceptor is held by reference and must outlive this one.
asio::awaitable<void> EchoServer(tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    asio::co_spawn(
        ex,
        [s = std::make_shared<tcp::socket>(std::move(socket))]() -> asio::awaitable<void> {
          std::uint8_t buf[8192];
          while (true) {
            auto [rec, n] = co_await s->async_read_some(asio::buffer(buf), kNoThrow);
            if (rec) break;
            // The whole chunk is written before the next read reuses buf.
            auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(buf, n), kNoThrow);
            if (wec) break;
          }
          asio::error_code ignored;
          // The client has finished sending; closing this direction too lets it see the end of the
          // echo.
          s->shutdown(tcp::socket::shutdown_send, ignored);
        },
        asio::detached);
  }
}

TEST(ForwardToolTest, ForwardsConnectionsToTheLocalAddress) {
  if (auto why = SshdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  SshdServer sshd;
  ASSERT_TRUE(sshd.Started()) << sshd.Error();
  asio::io_context io;
  // Port 0 lets the system choose a free one, which is read back for --local. The acceptor listens
  // from here on, so early connections queue until io runs.
  tcp::acceptor local(io, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(io, EchoServer(local), asio::detached);

  Tool tool = StartTool(
      {"--host", "127.0.0.1", "--port", std::to_string(sshd.Port()), "--user", SshdServer::User(),
       "--host-keys", sshd.HostKeysFile(), "--cipher", "chacha20-poly1305@openssh.com", "--local",
       "127.0.0.1:" + std::to_string(local.local_endpoint().port())},
      SshdServer::Password().c_str());
  char line[256] = {};
  // Blocks until the tool reports its port. If it exits first, fgets meets the end of the output
  // and returns null.
  ASSERT_NE(fgets(line, sizeof line, tool.out), nullptr);
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(line, "forwarding 127.0.0.1:%u\n", &port), 1) << line;
  // Three connections through one forwarding, each with its own pattern. 300000 bytes take at
  // least 37 reads of the echo server's 8192-byte buffer, so the data crosses in many pieces.
  for (int i = 0; i < 3; ++i) {
    auto result = RunCo(io, RoundTrip(static_cast<unsigned short>(port),
                                      Pattern(300000, static_cast<std::uint32_t>(i))));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result) << result->error().Text();
  }
  // The tool must handle SIGTERM and exit with 0; dying from the signal would make Finish return
  // -1.
  kill(tool.pid, SIGTERM);
  std::string err;
  EXPECT_EQ(Finish(tool, &err), 0) << err;
}

TEST(ForwardToolTest, RefusesBadInputWithAMessage) {
  if (auto why = SshdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  SshdServer sshd;
  ASSERT_TRUE(sshd.Started()) << sshd.Error();
  const std::string port = std::to_string(sshd.Port());
  // Some cases also fix the order of the checks: the bad --local comes with key file /x and is
  // still what must be reported, and an unknown cipher must be named before the made-up password
  // is refused.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* password;
    const char* expect;
  } cases[] = {
      {"no password",
       {"--host", "127.0.0.1", "--port", port, "--user", SshdServer::User(), "--host-keys",
        sshd.HostKeysFile(), "--local", "127.0.0.1:9"},
       nullptr,
       "SSH_PASSWORD is not set"},
      {"wrong password",
       {"--host", "127.0.0.1", "--port", port, "--user", SshdServer::User(), "--host-keys",
        sshd.HostKeysFile(), "--local", "127.0.0.1:9"},
       "wrong",
       "password refused"},
      {"missing key file",
       {"--host", "127.0.0.1", "--port", port, "--user", SshdServer::User(), "--host-keys",
        "/nonexistent", "--local", "127.0.0.1:9"},
       "x",
       "cannot read /nonexistent"},
      {"bad local",
       {"--host", "127.0.0.1", "--port", port, "--user", "u", "--host-keys", "/x", "--local",
        "nocolon"},
       "x",
       "--local must be HOST:PORT"},
      {"unknown cipher",
       {"--host", "127.0.0.1", "--port", port, "--user", SshdServer::User(), "--host-keys",
        sshd.HostKeysFile(), "--cipher", "rot13", "--local", "127.0.0.1:9"},
       "x",
       "unsupported cipher rot13"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Tool tool = StartTool(tc.args, tc.password);
    std::string err;
    int code = Finish(tool, &err);
    EXPECT_NE(code, 0);
    // The message tells the expected refusal from a crash or a failed exec, which also give a
    // nonzero code.
    EXPECT_NE(err.find(tc.expect), std::string::npos) << err;
    EXPECT_EQ(err.find(SshdServer::Password()), std::string::npos);
  }
}

}  // namespace
}  // namespace vorn::ssh::testing
