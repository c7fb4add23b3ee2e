// Custom global requests both ways and server-opened channels of a custom type,
// against an x/crypto/ssh server (OpenSSH's sshd sends neither).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <cstdio>
#include <optional>

#include "test_support.h"

#ifndef VORN_GONODE_PATH
#define VORN_GONODE_PATH ""
#endif

namespace vorn::ssh::testing {
namespace {

// Runs the Go server as a child process for as long as the object lives. The constructor blocks
// until the child has printed two lines on its standard output: first the port, then the host key.
// Build it in place, as optional::emplace does, because the destructor of a copy would signal and
// reap the same child a second time.
class GoNode {
 public:
  explicit GoNode(const std::string& password) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // In the child, descriptor 1 becomes the write end of the pipe, so what the server prints
      // reaches the parent. The password travels in the environment and stays out of the argument
      // list.
      dup2(out[1], 1);
      close(out[0]);
      setenv("GONODE_PASSWORD", password.c_str(), 1);
      execl(VORN_GONODE_PATH, VORN_GONODE_PATH, static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process. The parent then reads end of file, port_ stays 0 and SetUp fails on it.
      _exit(127);
    }
    // The parent must drop its own copy of the write end; with it open, fgets would never see end
    // of file from a child that died before printing.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[4096];
    // The number starts at the sixth character, after a five-character label.
    if (fgets(line, sizeof line, f) != nullptr)
      port_ = static_cast<unsigned short>(std::atoi(line + 5));
    // The line keeps its newline, which ParseAuthorizedKey accepts.
    if (fgets(line, sizeof line, f) != nullptr) hostKey_ = line;
    // Closes out[0] as well; the pipe serves only the two startup lines.
    fclose(f);
  }
  ~GoNode() {
    // pid_ is still -1 when pipe or fork failed, and kill(-1, ...) would signal every process this
    // user may signal. waitpid reaps the child, so no zombie stays behind and the server is gone
    // before the next case starts.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  unsigned short Port() const { return port_; }
  const std::string& HostKey() const { return hostKey_; }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string hostKey_;
};

std::string Text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// A Go node for one case; skipped when the Go test server was not built.
class GoNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(VORN_GONODE_PATH).empty() || access(VORN_GONODE_PATH, X_OK) != 0) {
      GTEST_SKIP() << "the Go test server was not built (golang-go missing)";
    }
    // Starts the child and waits for its two lines. A port of 0 means that it never came up.
    node_.emplace(password_);
    ASSERT_GT(node_->Port(), 0);
    auto key = ParseAuthorizedKey(node_->HostKey());
    ASSERT_TRUE(key) << key.error().Text();
    hostKey_ = key->blob;
  }

  // A client of `user` that trusts the node's key.
  ClientConfig Config(const std::string& user) const {
    ClientConfig config;
    config.user = user;
    config.password = password_;
    config.hostKeys = {hostKey_};
    return config;
  }

  // Goes both to the child's environment and into Config, so the two sides agree on it.
  const std::string password_ = "pw-" + std::to_string(getpid());
  std::optional<GoNode> node_;
  Bytes hostKey_;
};

// The client first asks the node for things, then start@test sets the node going, and the rest
// follows what the node sends: a ping, an audit channel and done@test. The node's own view is
// fetched last, as the text of report@test.
TEST_F(GoNodeTest, CustomRequestsAndChannelTypesBothWays) {
  asio::io_context io;
  auto result = RunCo(io, [&]() -> asio::awaitable<util::Status> {
    auto ex = co_await asio::this_coro::executor;
    auto socket = co_await ConnectLoopback(node_->Port());
    if (!socket) co_return util::Fail(socket.error());
    ClientConfig config = Config("vorn");
    config.hostName = "gonode";
    auto connected = co_await Client::Connect(std::move(*socket), config);
    if (!connected) co_return util::Fail(connected.error());
    auto client = *connected;
    // The three queues are registered before StartIncoming, so no request or open is handed out
    // while its type still has no taker.
    auto pings = client->HandleGlobalRequests("ping@test");
    auto done = client->HandleGlobalRequests("done@test");
    auto audits = client->HandleChannelOpen("audit");
    client->StartIncoming();

    // Replies come back in order, each with its own payload.
    auto results = std::make_shared<std::vector<std::string>>(3);
    // The three requests run at the same time and borrow client and group by reference. Waiting
    // for the group before going on keeps both alive for them.
    WaitGroup group(ex);
    for (int i = 0; i < 3; ++i) {
      group.Add();
      asio::co_spawn(
          ex,
          [&, i, results]() -> asio::awaitable<void> {
            // The node sends the text back reversed, so "abc0" must fill slot 0 with "0cba". A
            // reply matched to the wrong request would put another digit there.
            std::string payload = "abc" + std::to_string(i);
            auto reply = co_await client->SendRequest("echo@test", true, AsBytes(payload));
            if (reply && reply->accepted)
              (*results)[static_cast<std::size_t>(i)] = Text(reply->payload);
            group.Done();
          },
          asio::detached);
    }
    co_await group.Wait();
    EXPECT_EQ(*results, (std::vector<std::string>{"0cba", "1cba", "2cba"}));
    // A refusal is a reply with accepted unset, not a failed call.
    auto refused = co_await client->SendRequest("unknown@test", true);
    EXPECT_TRUE(refused && !refused->accepted);

    auto started = co_await client->SendRequest("start@test", true);
    EXPECT_TRUE(started && started->accepted);

    auto ping = co_await pings->Pop();
    if (!ping) co_return util::Fail(ping.error());
    EXPECT_EQ((*ping)->Type(), "ping@test");
    EXPECT_TRUE((*ping)->WantReply());
    EXPECT_EQ(Text((*ping)->Payload()), "hello from node");
    (*ping)->Reply(true, AsBytes("pong"));

    auto opening = co_await audits->Pop();
    if (!opening) co_return util::Fail(opening.error());
    EXPECT_EQ((*opening)->Type(), "audit");
    EXPECT_EQ(Text((*opening)->ExtraData()), "extra");
    auto channel = (*opening)->Accept();
    if (!channel) co_return util::Fail(channel.error());
    std::vector<std::string> queries;
    // Three queries and one ask@test make four requests. The ask may come anywhere among them, but
    // the queries must keep their order.
    for (int i = 0; i < 4; ++i) {
      auto request = co_await (*channel)->NextRequest();
      if (!request) co_return util::Fail(request.error());
      if ((*request)->Type() == "ask@test") {
        EXPECT_TRUE((*request)->WantReply());
        (*request)->Reply(true);
      } else {
        EXPECT_EQ((*request)->Type(), "on-query");
        EXPECT_FALSE((*request)->WantReply());
        queries.push_back(Text((*request)->Payload()));
      }
    }
    EXPECT_EQ(queries,
              (std::vector<std::string>{R"({"query":"select 0"})", R"({"query":"select 1"})",
                                        R"({"query":"select 2"})"}));
    // Reads at most 64 bytes a time until 0 marks the end of the stream. A failure ends the loop
    // too and shows as missing text below.
    std::string data;
    while (true) {
      std::uint8_t buf[64];
      auto n = co_await (*channel)->Read(buf);
      if (!n || *n == 0) break;
      data.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(data, "audit data");
    // With the channel closed, waiting for another request must give an error and not hang.
    auto afterClose = co_await (*channel)->NextRequest();
    EXPECT_TRUE(!afterClose && util::Is(afterClose.error(), ErrChannelClosed()));

    // The report is requested only after done@test, when the node has finished its part.
    auto finished = co_await done->Pop();
    if (!finished) co_return util::Fail(finished.error());
    auto report = co_await client->SendRequest("report@test", true);
    if (!report) co_return util::Fail(report.error());
    const std::string text = Text(report->payload);
    // The node's record of the exchange: the pong reached it with its payload, its unhandled
    // request was refused without an error, and its open of an unknown channel type was turned
    // down.
    EXPECT_NE(text.find(R"(ping: ok=true payload="pong")"), std::string::npos) << text;
    EXPECT_NE(text.find("unhandled: ok=false err=<nil>"), std::string::npos) << text;
    EXPECT_NE(text.find("unknown channel type"), std::string::npos) << text;
    EXPECT_NE(text.find("ask: ok=true err=<nil>"), std::string::npos) << text;
    client->Close();
    co_return util::Ok();
  }());
  // The outer value tells whether the coroutine delivered a status at all, the inner one whether
  // that status is good.
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().Text();
}

// The node sends the login success, a global request and a channel open in one
// write (as a node with news for a fresh session does); the client handles both
// once the caller has registered for them after Connect returned.
TEST_F(GoNodeTest, RequestAndOpenInTheSameReadAsTheLoginSuccessWaitForTheHandlers) {
  asio::io_context io;
  auto result = RunCo(io, [&]() -> asio::awaitable<util::Status> {
    auto socket = co_await ConnectLoopback(node_->Port());
    if (!socket) co_return util::Fail(socket.error());
    // No start@test is sent on this connection: the request and the open must come by themselves
    // after this user's login.
    ClientConfig config = Config("hurried");
    auto connected = co_await Client::Connect(std::move(*socket), config);
    if (!connected) co_return util::Fail(connected.error());
    auto client = *connected;
    // Both messages may have arrived by now. They have to be held until StartIncoming, which
    // therefore comes after both registrations.
    auto expiring = client->HandleGlobalRequests("session-expiring@vorn");
    auto audits = client->HandleChannelOpen("audit");
    client->StartIncoming();

    auto request = co_await expiring->Pop();
    if (!request) co_return util::Fail(request.error());
    EXPECT_EQ(Text((*request)->Payload()), "soon");
    auto opening = co_await audits->Pop();
    if (!opening) co_return util::Fail(opening.error());
    EXPECT_EQ(Text((*opening)->ExtraData()), "early");
    auto channel = (*opening)->Accept();
    if (!channel) co_return util::Fail(channel.error());
    std::string data;
    while (true) {
      std::uint8_t buf[64];
      auto n = co_await (*channel)->Read(buf);
      // A read failure is returned as the cause here, so a lost connection is not mistaken for a
      // short stream.
      if (!n) co_return util::Fail(n.error());
      if (*n == 0) break;
      data.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(data, "early audit data");
    // The early messages must not have ended the connection.
    EXPECT_FALSE(client->Closed());
    client->Close();
    co_return util::Ok();
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().Text();
}

}  // namespace
}  // namespace vorn::ssh::testing
