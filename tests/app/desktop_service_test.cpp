// The desktop core against the stand-in service, as the window uses it: signing in with
// an API key and through the browser, tunnels started, watched, stopped and restored,
// and what happens when the service ends a tunnel or a sign-in. Each case runs in a
// D-Bus session of its own with a real Secret Service.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/desktop_fixture.h"
#include "app/tray.h"
#include "app/update_check.h"
#include "models/desktop_config.h"
#include "models/tunnel.h"
#include "net/loopback_servers.h"
#include "session/desktop_naming.h"
#include "session/errors.h"
#include "session/keyring_store.h"
#include "support/standin_process.h"

namespace vorn::app::testing {
namespace {

using vorn::testing::ClosedPort;
using vorn::testing::StandinProcess;

constexpr const char* kKey = "test-key";
// Finding exactly this text behind a public address shows that a request went through the tunnel
// to LocalApp and back, and not merely that something answered.
constexpr const char* kLocalBody = "hello from the local app";

// The user's own web app that the tunnels publish.
class LocalApp {
 public:
  LocalApp() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kLocalBody, "text/plain");
    });
    // Binding happens on the constructing thread, before the serving thread exists, so port_
    // already holds the chosen port when Addr is first called. Binding inside the thread would let
    // Addr return port 0.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bound and listening already: connections wait in the backlog until it serves.
  }
  // stop makes listen_after_bind return, which lets the join finish. The join cannot be left out:
  // destroying a std::thread that is still joinable ends the process.
  ~LocalApp() {
    server_.stop();
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // One app serves every case of the process.
  static LocalApp& Shared() {
    // Built on the first call and destroyed at process exit. AddTunnel calls this for its default
    // address even when a test replaces that address, so the server starts with the first tunnel
    // added.
    static LocalApp app;
    return app;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A local application with a fixed exchange: it reads `want` bytes from each connection,
// answers with `give` bytes and closes, so the bytes each way are known exactly.
class ExchangeApp {
 public:
  // Port 0 lets the system pick a free port. A test passes a real port when the application must
  // appear at an address that a tunnel already points to.
  ExchangeApp(std::size_t want, std::size_t give, std::uint16_t port = 0)
      : want_(want), give_(give) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_REUSEADDR lets bind succeed on a port that still has old connections in TIME_WAIT, which
    // matters when a particular port is asked for.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // On failure the constructor returns before starting the thread and leaves port_ at 0.
    // ADD_FAILURE marks the test as failed but does not stop it, so the destructor must cope with
    // a thread that never ran.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on port " << port;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve sits in accept with no stop flag. On Linux, shutting the listening socket down makes
  // that accept return an error, which is Serve's way out, so the shutdown has to come before the
  // join. After a failed bind there is no thread to join.
  ~ExchangeApp() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Connections are served one after another on this single thread. A second visitor waits in the
  // listen backlog until the first has had its whole answer.
  void Serve() {
    while (true) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::vector<char> buffer(64 * 1024);
      std::size_t got = 0;
      // Each read asks for no more than what is still missing, so the count stops exactly at
      // want_. For 71680 bytes with a buffer of 65536, the first read takes at most 65536, and at
      // least one more is needed for the other 6144 or more.
      while (got < want_) {
        ssize_t n = ::read(conn, buffer.data(), std::min(buffer.size(), want_ - got));
        // A visitor that closes early or fails ends the reading, not the exchange: the answer is
        // still attempted below, and the loop then goes on to the next connection.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      std::vector<char> answer(give_, 'a');
      std::size_t sent = 0;
      // write may accept only part of the data, and does so readily for an answer of hundreds of
      // kilobytes, so the rest is offered again until all is sent or the peer is gone.
      while (sent < answer.size()) {
        ssize_t n = ::write(conn, answer.data() + sent, answer.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(conn);
    }
  }

  std::size_t want_, give_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A visitor through a public address: sends `send` bytes, reads to the end; the number
// of bytes it received.
std::size_t Exchange(const std::string& publicURL, std::size_t send) {
  const std::string hostPort = publicURL.substr(publicURL.find("://") + 3);
  const auto port = static_cast<std::uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A read that gets nothing for ten seconds fails and ends the loop below. A tunnel that never
  // closes the connection then shows up as a wrong byte count instead of a hanging test.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::size_t received = 0;
  // A refused connection returns 0, the same as a connection that closes without sending a byte. A
  // test that expects 0 therefore needs a second check to know which of the two happened.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::vector<char> data(send, 'v');
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::write(fd, data.data() + sent, data.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // The sending side is not shut down before reading. ExchangeApp starts its answer after a
    // number of bytes, not at end of input, so it needs no such signal. Reading ends when the
    // other side closes.
    char buffer[16 * 1024];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return received;
}

std::string WriteSeed(const vorn::testing::TempDir& dir) {
  std::string path = dir.Join("seed.json");
  std::ofstream(path) << R"({"nodes": [{"location": "ru"}, {"location": "nl"}]})";
  return path;
}

// GET through a public address of the stand-in ("http://127.0.0.1:<port>").
std::string Fetch(const std::string& url) {
  // The error text is returned in place of the body, so a failed comparison with the expected body
  // prints why the request failed.
  httplib::Client c(url);
  c.set_read_timeout(std::chrono::seconds(10));
  auto r = c.Get("/");
  return r ? r->body : "(no answer: " + httplib::to_string(r.error()) + ")";
}

class ServiceTest : public DesktopTest {
 protected:
  // Reads seed_, so it must not be called before that member is initialised. The portal begins by
  // approving browser sign-ins; a test that wants a refusal switches it through Control.
  std::vector<std::string> StandinFlags() {
    return {"--api-key", kKey, "--seed", seed_, "--portal", "approve"};
  }

  // Starts the core at once. A test that must store something first, or attach a tray, builds a
  // DesktopRun itself and calls Start later. With no address given standin_ is dereferenced, so it
  // must not have been reset.
  std::unique_ptr<DesktopRun> NewRun(const std::string& addr = "") {
    auto run = std::make_unique<DesktopRun>(addr.empty() ? standin_->BaseURL() : addr);
    run->Start();
    return run;
  }

  // The braces build an argument array with one object in it: [{"token": "test-key"}]. Answer
  // would wrap a bare object the same way, which AddTunnel relies on when it passes its request.
  static json SignInWithKey(DesktopRun& run) {
    return run.Call("BindingsConfig", "UpdateConfig", {{{"token", kKey}}});
  }

  // Adds the tunnel without starting it and returns its id. The check on the answer is an EXPECT,
  // because a function that returns a value cannot use ASSERT; a refusal marks the test as failed
  // but does not end it here.
  static std::int64_t AddTunnel(DesktopRun& run, const std::string& name,
                                json extra = json::object()) {
    json request = {{"name", name},
                    {"protocol", "http"},
                    {"location", "ru"},
                    {"local_addr", "http://" + LocalApp::Shared().Addr()}};
    // Keys in extra win over the defaults above: {"local_addr": ...} replaces the shared
    // application's address, while {"subdomain": "demo"} is simply added.
    if (extra.is_object()) request.update(extra);
    json answer = run.Call("BindingsTunnel", "AddTunnel", request);
    EXPECT_TRUE(answer.value("success", false)) << answer;
    return answer["data"].value("id", std::int64_t{0});
  }

  // Plays the browser: opens the sign-in address and follows the redirects to the
  // program's callback.
  static void Browse(const std::string& url) {
    auto schemeEnd = url.find("://");
    auto pathStart = url.find('/', schemeEnd + 3);
    httplib::Client c(url.substr(0, pathStart));
    // httplib does not follow redirects unless told to. Without this the request would end at the
    // portal's redirect, and the program's callback would never be reached.
    c.set_follow_location(true);
    c.set_read_timeout(std::chrono::seconds(10));
    (void)c.Get(url.substr(pathStart));
  }

  // Returns when the browser's last request is answered, which is not yet the core's verdict.
  // Callers then wait for UserLogin or LoginFailed before they look at the state.
  std::string BrowserSignIn(DesktopRun& run) {
    json login = run.Call("BindingsVorn", "Login");
    EXPECT_TRUE(login.value("success", false)) << login;
    std::string url = login["data"].value("url", "");
    Browse(url);
    return url;
  }

  json LatestLoginSession() {
    json sessions = standin_->State()["login_sessions"];
    return sessions.empty() ? json() : sessions.back();
  }

  vorn::testing::TempDir files_;
  std::string seed_ = WriteSeed(files_);
  std::unique_ptr<StandinProcess> standin_ = std::make_unique<StandinProcess>(StandinFlags());
};

TEST_F(ServiceTest, ApiKeySignInAndATunnelFromStartToDelete) {
  ASSERT_TRUE(standin_->Running());
  auto run = NewRun();

  json config = SignInWithKey(*run);
  ASSERT_TRUE(config["success"]) << config;
  EXPECT_EQ(config["data"]["token"], kKey);
  // WaitForEvent also looks through events recorded earlier, so it does not matter whether
  // UserLogin came during the call above or comes after it.
  auto login = run->ctx->WaitForEvent("UserLogin", 1s);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->payload["notify"], true);
  EXPECT_EQ(login->payload["insecure_storage"], false);
  EXPECT_EQ(login->payload["user"]["name"], "Test User");
  json user = run->Call("BindingsVorn", "GetCurrentUser")["data"];
  EXPECT_EQ(user["auth_method"], "token");
  EXPECT_EQ(user["api_available"], false);
  EXPECT_EQ(user["id"], 1);

  const auto id = AddTunnel(*run, "web");
  // Success here means that the start was accepted, not that the tunnel is up. The outcome arrives
  // later as a TunnelStatus event, which may just as well be "failed".
  ASSERT_TRUE(run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", id}}})["success"]);
  auto running = run->ctx->WaitForStatus(id, "running");
  ASSERT_TRUE(running) << json(run->ctx->Names());
  const std::string publicURL = running->payload["remote_addr"];
  EXPECT_TRUE(publicURL.starts_with("http://127.0.0.1:")) << publicURL;
  EXPECT_EQ(running->payload["last_error"], "");
  EXPECT_EQ(Fetch(publicURL), kLocalBody);

  json listed = run->Call("BindingsTunnel", "ListTunnels")["data"][0];
  EXPECT_EQ(listed["status"], "running");
  EXPECT_EQ(listed["remote_addr"], publicURL);
  EXPECT_EQ(listed["usages_total"], 1);
  EXPECT_FALSE(listed["last_used_at"].is_null());
  // This is the request as the service saw it, so it checks which credentials and which name the
  // runner really sent.
  json connect = standin_->ConnectRequests().back();
  EXPECT_EQ(connect["auth"]["kind"], "api_key");
  EXPECT_EQ(connect["body"]["name"], "web");

  // A second Play while it runs must not start a second runner.
  json again = run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", id}}});
  EXPECT_EQ(again["error"]["code"], "BadRequest") << again;

  ASSERT_TRUE(run->Call("BindingsTunnel", "StopTunnel", {{{"tunnel_id", id}}})["success"]);
  ASSERT_TRUE(run->ctx->WaitForStatus(id, "stopped", 5s));
  EXPECT_EQ(run->Call("BindingsTunnel", "GetTunnel", {{{"tunnel_id", id}}})["data"]["status"],
            "stopped");

  ASSERT_TRUE(run->Call("BindingsTunnel", "DeleteTunnel", {{{"tunnel_id", id}}})["success"]);
  // The newest event must be RefreshTunnels: deleting a tunnel that is already stopped must not
  // report a status after it.
  EXPECT_EQ(run->ctx->Names().back(), "RefreshTunnels");
  run->Stop();
  // The count is taken after run->Stop, so it also shows that the stop hook reports nothing more
  // for a tunnel stopped and deleted by hand.
  EXPECT_EQ(run->ctx->Count("TunnelStatus", "stopped"), 1u);
  EXPECT_EQ(run->ctx->Count("TunnelStatus", "running"), 1u);
}

TEST_F(ServiceTest, BrowserSignInReplacesSessionsAndAKeyDropsThem) {
  auto run = NewRun();
  BrowserSignIn(*run);
  auto login = run->ctx->WaitForEvent("UserLogin");
  ASSERT_TRUE(login) << json(run->ctx->Names());
  EXPECT_EQ(login->payload["notify"], true);
  EXPECT_EQ(login->payload["insecure_storage"], false);
  json user = run->Call("BindingsVorn", "GetCurrentUser")["data"];
  EXPECT_EQ(user["auth_method"], "session");
  EXPECT_EQ(user["api_available"], true);
  const auto first = LatestLoginSession()["id"];
  auto stored = session::LoadAny(run->helper->sessionStores());
  ASSERT_TRUE(stored);
  // A find result of 0 means that the text starts with "system keyring", so the session went to
  // the keyring and not to the database.
  EXPECT_EQ(stored->store->Location().find("system keyring"), 0u);

  // A second sign-in on this machine gives up the first session's refresh token.
  run->ctx->Clear();
  // The events were cleared just before. Otherwise the wait below would return at once with the
  // first sign-in's UserLogin, and the sessions could be compared too early.
  BrowserSignIn(*run);
  ASSERT_TRUE(run->ctx->WaitForEvent("UserLogin"));
  json state = standin_->State();
  ASSERT_EQ(state["login_sessions"].size(), 2u);
  EXPECT_EQ(state["login_sessions"][0]["id"], first);
  EXPECT_EQ(state["login_sessions"][0]["revoked"], true);
  EXPECT_EQ(state["login_sessions"][1]["revoked"], false);

  // Signing in with a key ends the browser session on the service and here.
  ASSERT_TRUE(SignInWithKey(*run)["success"]);
  // Checked without waiting, so the session must already be revoked on the service by the time
  // UpdateConfig answers.
  EXPECT_EQ(LatestLoginSession()["revoked"], true);
  // The error is compared, not just the lack of a session: ErrNotLoggedIn says that none is
  // stored, while a store that could not be read would give a different error.
  EXPECT_TRUE(
      util::Is(session::LoadAny(run->helper->sessionStores()).error(), session::ErrNotLoggedIn()));
  EXPECT_EQ(run->Call("BindingsVorn", "GetCurrentUser")["data"]["auth_method"], "token");
}

TEST_F(ServiceTest, BrowserSignInThatFailsOrIsCancelled) {
  auto run = NewRun();
  // Cancelled in the window: the browser comes back to nobody and nothing is reported.
  json login = run->Call("BindingsVorn", "Login");
  ASSERT_TRUE(login["success"]);
  EXPECT_TRUE(run->Call("BindingsVorn", "CancelLogin")["success"]);
  Browse(login["data"]["url"]);
  // That something does not happen can only be seen by giving it time. Counting straight after
  // Browse would pass even if a report were still on its way.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run->ctx->Count("LoginFailed"), 0u);
  EXPECT_EQ(run->ctx->Count("UserLogin"), 0u);

  // Cancelled in the browser: the page hears why.
  standin_->Control("POST", "portal", {{"decision", "deny"}});
  BrowserSignIn(*run);
  auto failed = run->ctx->WaitForEvent("LoginFailed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload["error"], "login was cancelled in the browser");
  // An id of 0 is how GetCurrentUser answers when nobody is signed in.
  EXPECT_EQ(run->Call("BindingsVorn", "GetCurrentUser")["data"]["id"], 0);
}

TEST_F(ServiceTest, KeyringUnavailableKeepsSecretsInTheDatabaseAndSaysSo) {
  // Set before the run is made, so the core finds no session bus from the start. Being declared
  // first it is also destroyed last, after the run has stopped.
  vorn::testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  auto run = NewRun();
  BrowserSignIn(*run);
  auto login = run->ctx->WaitForEvent("UserLogin");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->payload["insecure_storage"], true);
  EXPECT_TRUE(models::GetDesktopConfig("session"));

  run->ctx->Clear();
  // The earlier UserLogin was cleared above, so the event awaited next belongs to this sign-in and
  // its insecure_storage flag is about the key.
  ASSERT_TRUE(SignInWithKey(*run)["success"]);
  login = run->ctx->WaitForEvent("UserLogin");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->payload["insecure_storage"], true);
  EXPECT_EQ(models::GetDesktopConfig("token")->Value, kKey);
  EXPECT_FALSE(models::GetDesktopConfig("session")) << "the key sign-in drops the session";
}

TEST_F(ServiceTest, RestoreAtStartPrefersTheSessionAndFindsAKeyInTheSetting) {
  {
    auto run = NewRun();
    // Saves the key without signing in, so the first block does nothing but prepare the keyring.
    // Each block is one life of the program, and its DesktopRun is gone before the next block
    // opens the same folder.
    ASSERT_TRUE(run->helper->APIKeys().Save(kKey));
    run->Stop();
  }
  {
    // Only a key, kept in the keyring: restored as a key sign-in, no greeting.
    auto run = NewRun();
    auto login = run->ctx->WaitForEvent("UserLogin", 1s);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->payload["notify"], false);
    EXPECT_EQ(run->Call("BindingsVorn", "GetCurrentUser")["data"]["auth_method"], "token");
    BrowserSignIn(*run);
    // Waiting for the name alone would find the UserLogin of the restore above, which has notify
    // false. Only the browser sign-in sends one with notify true.
    ASSERT_TRUE(run->ctx->WaitFor(
        [](const Event& e) { return e.name == "UserLogin" && e.payload["notify"] == true; }));
    // A key saved beside the session by some other way: the session still wins.
    ASSERT_TRUE(run->helper->APIKeys().Save(kKey));
  }
  {
    auto run = NewRun();
    ASSERT_TRUE(run->ctx->WaitForEvent("UserLogin", 1s));
    EXPECT_EQ(run->Call("BindingsVorn", "GetCurrentUser")["data"]["auth_method"], "session");
    // Clears both the session and the key from where they are kept, so the next block can find
    // nothing but the setting it writes itself.
    run->Call("BindingsApp", "Logout");
  }
  {
    // A key that an earlier run could only keep in the setting "token".
    auto run = std::make_unique<DesktopRun>(standin_->BaseURL());
    // This has to stand between the constructor and Start: the constructor opens the database that
    // the setting is written to, and Start looks for credentials to restore.
    ASSERT_TRUE(models::UpdateOrCreateDesktopConfig("token", kKey));
    run->Start();
    auto login = run->ctx->WaitForEvent("UserLogin", 1s);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->payload["insecure_storage"], true);
    EXPECT_EQ(run->Call("BindingsVorn", "GetCurrentUser")["data"]["auth_method"], "token");
    EXPECT_EQ(run->Call("BindingsConfig", "GetConfig")["data"]["token"], kKey);
  }
}

TEST_F(ServiceTest, ARefusedSessionAtStartSignsOutAndKeepsTunnelsDown) {
  std::int64_t id = 0;
  {
    auto run = NewRun();
    BrowserSignIn(*run);
    ASSERT_TRUE(run->ctx->WaitForEvent("UserLogin"));
    id = AddTunnel(*run, "web");
    auto record = models::GetTunnelByID(id);
    // Only the stored status changes; no runner is started. The record looks as if the program had
    // ended with the tunnel up, which is what makes a later start bring it up again. Stopping the
    // run leaves the mark alone, since it has no runner for this tunnel.
    ASSERT_TRUE(models::MarkTunnelAsRunning(*record));
  }
  const auto session = LatestLoginSession()["id"].get<std::int64_t>();
  standin_->Control("POST", "login-sessions/" + std::to_string(session) + "/revoke");
  const auto connectsBefore = standin_->ConnectRequests().size();

  auto run = NewRun();
  // Read right after Start without a wait, so the refused session must have been dealt with before
  // Start returns.
  auto names = run->ctx->Names();
  // An ASSERT, because the next check steps back two places from the end, which is undefined for a
  // shorter list. Just the last two names are compared, so events before them do not matter.
  ASSERT_GE(names.size(), 2u) << json(names);
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"UserLogout", "AuthExpired"}));
  EXPECT_TRUE(
      util::Is(session::LoadAny(run->helper->sessionStores()).error(), session::ErrNotLoggedIn()));
  // Together with the mark set above this shows that the saved tunnel was not even tried: the
  // service saw no new connect request.
  EXPECT_EQ(standin_->ConnectRequests().size(), connectsBefore);
  EXPECT_TRUE(models::GetTunnelByID(id)) << "tunnel records stay";
}

TEST_F(ServiceTest, ServiceDownAtStartThenUpRestoresUserAndTunnels) {
  standin_.reset();
  const int port = ClosedPort();
  const std::string addr = "http://127.0.0.1:" + std::to_string(port);
  auto run = std::make_unique<DesktopRun>(addr);
  ASSERT_TRUE(models::UpdateOrCreateDesktopConfig("token", kKey));
  // Works before Start and with no service to talk to, so adding a tunnel needs only the local
  // database.
  const auto id = AddTunnel(*run, "web");
  auto record = models::GetTunnelByID(id);
  ASSERT_TRUE(models::MarkTunnelAsRunning(*record));
  run->Start();
  // Start has returned although the service is down, so it does not block until a sign-in
  // succeeds. The key stays stored for the retry.
  EXPECT_EQ(run->ctx->Count("UserLogin"), 0u);
  EXPECT_EQ(run->Call("BindingsVorn", "GetCurrentUser")["data"]["id"], 0);

  auto flags = StandinFlags();
  flags.insert(flags.end(), {"--listen", "127.0.0.1:" + std::to_string(port)});
  standin_ = std::make_unique<StandinProcess>(flags);
  ASSERT_TRUE(standin_->Running());
  // Twice the usual limit, to leave room for the pause between two tries on top of the sign-in
  // itself.
  auto login = run->ctx->WaitForEvent("UserLogin", 60s);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->payload["notify"], false);
  auto running = run->ctx->WaitForStatus(id, "running", 60s);
  ASSERT_TRUE(running);
  EXPECT_EQ(Fetch(running->payload["remote_addr"]), kLocalBody);
}

TEST_F(ServiceTest, ClosingWhileTheServiceIsDownEndsTheRetry) {
  standin_.reset();
  auto run = std::make_unique<DesktopRun>("http://127.0.0.1:" + std::to_string(ClosedPort()));
  ASSERT_TRUE(models::UpdateOrCreateDesktopConfig("token", kKey));
  run->Start();
  std::this_thread::sleep_for(2500ms);  // into the background retry
  run->Stop();
  // The DesktopRun's destructor calls Stop once more, so this also covers stopping a core that has
  // already stopped.
  run.reset();  // the Helper goes with its retry; nothing is left running
  EXPECT_EQ(models::CurrentEngine(), nullptr);
}

TEST_F(ServiceTest, SavedTunnelsThatWereNotStoppedStartAgain) {
  std::map<std::string, std::int64_t> ids;
  {
    auto run = NewRun();
    ASSERT_TRUE(SignInWithKey(*run)["success"]);
    // Each tunnel gets a subdomain from its first letter, as "b-demo" for "b-running", because the
    // service refuses a second active tunnel on the same one. "c-stopped" is not marked below and
    // keeps the stopped status of a new tunnel.
    for (const char* name : {"b-running", "a-failed", "c-stopped", "d-unknown"})
      ids[name] = AddTunnel(*run, name, {{"subdomain", std::string(name).substr(0, 1) + "-demo"}});
    // Writes the status straight into the record, since no runner exists here to report it. The
    // ASSERT inside leaves just the lambda, not the test.
    auto mark = [](std::int64_t id, models::TunnelStatus status) {
      auto record = models::GetTunnelByID(id);
      record->Status = status;
      ASSERT_TRUE(models::UpdateTunnel(*record));
    };
    mark(ids["b-running"], models::TunnelStatus::Running);
    mark(ids["a-failed"], models::TunnelStatus::Failed);
    mark(ids["d-unknown"], models::TunnelStatus::Unknown);
  }
  auto run = NewRun();
  for (const char* name : {"a-failed", "b-running", "d-unknown"})
    EXPECT_TRUE(run->ctx->WaitForStatus(ids[name], "running")) << name;
  // A set, because the order in which the runners connect is not fixed. The comparison below also
  // shows that "c-stopped" never reached the service.
  std::set<std::string> connected;
  for (const auto& request : standin_->ConnectRequests())
    connected.insert(request["body"].value("name", ""));
  EXPECT_EQ(connected, (std::set<std::string>{"a-failed", "b-running", "d-unknown"}));

  // The stop hook stops each of them once and stores them as stopped.
  run->Stop();
  run->Stop();
  EXPECT_EQ(run->ctx->Count("TunnelStatus", "stopped"), 3u);
  // This run is not started: Start would bring back tunnels according to the very statuses that
  // are about to be read.
  auto reopened = std::make_unique<DesktopRun>(standin_->BaseURL());  // opens the database
  for (const auto& [name, id] : ids)
    EXPECT_EQ(models::GetTunnelByID(id)->Status, models::TunnelStatus::Stopped) << name;
}

TEST_F(ServiceTest, TunnelRefusedByTheServiceFails) {
  auto run = NewRun();
  ASSERT_TRUE(SignInWithKey(*run)["success"]);
  const auto first = AddTunnel(*run, "first", {{"subdomain", "demo"}});
  // Takes the same subdomain as the first on purpose. Both can be stored; the clash comes from the
  // service, once the first is running and the second connects.
  const auto second = AddTunnel(*run, "second", {{"subdomain", "demo"}});
  const auto third = AddTunnel(*run, "third");
  ASSERT_TRUE(run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", first}}})["success"]);
  ASSERT_TRUE(run->ctx->WaitForStatus(first, "running"));

  ASSERT_TRUE(run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", second}}})["success"]);
  auto active = run->ctx->WaitForStatus(second, "failed");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->payload["last_error"],
            "Tunnel already active. Stop the existing session or use another "
            "domain/subdomain/endpoint.");
  // The event and the record are checked separately: the page hears the event now, but after a
  // restart it has only what was stored.
  auto stored = models::GetTunnelByID(second);
  EXPECT_EQ(stored->Status, models::TunnelStatus::Failed);
  EXPECT_TRUE(stored->LastError.starts_with("Tunnel already active")) << stored->LastError;

  standin_->Control("POST", "fail",
                    {{"path", "v1/connect"}, {"code", "PaymentRequired"}, {"error", "Pay first"}});
  ASSERT_TRUE(run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", third}}})["success"]);
  auto payment = run->ctx->WaitForStatus(third, "failed");
  ASSERT_TRUE(payment);
  EXPECT_NE(payment->payload["last_error"].get<std::string>().find("Pay first"), std::string::npos);
  // A refusal by the service is final for the runner. A single "reconnecting" here would mean that
  // it treated one as a passing fault and tried again.
  EXPECT_EQ(run->ctx->Count("TunnelStatus", "reconnecting"), 0u);
  EXPECT_EQ(run->ctx->Count("AuthExpired"), 0u);
  // A failed tunnel can be started again.
  json restart = run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", third}}});
  EXPECT_TRUE(restart["success"]) << restart;
  // No Clear is needed before this wait, since the third tunnel has not been running before and no
  // older event can match. The fault set above struck one connect request, so this start gets
  // through.
  EXPECT_TRUE(run->ctx->WaitFor([&](const Event& e) {
    return e.name == "TunnelStatus" && e.payload["tunnel_id"] == third &&
           e.payload["status"] == "running";
  }));
}

TEST_F(ServiceTest, ATunnelThatConnectsOrRetriesCanBeStopped) {
  auto run = NewRun();
  ASSERT_TRUE(SignInWithKey(*run)["success"]);
  const auto id = AddTunnel(*run, "web");
  // A times of -1 keeps the fault in place for every connect request until the DELETE below
  // removes it, so the tunnel cannot come up in the meantime.
  standin_->Control("POST", "fail",
                    {{"path", "v1/connect"}, {"code", "BadGateway"}, {"times", -1}});

  // Still connecting (its stored status is "stopped"): Stop ends it all the same.
  ASSERT_TRUE(run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", id}}})["success"]);
  json stop = run->Call("BindingsTunnel", "StopTunnel", {{{"tunnel_id", id}}});
  ASSERT_TRUE(stop["success"]) << stop;
  ASSERT_TRUE(run->ctx->WaitForStatus(id, "stopped", 1s));

  // Retrying after the client gave up waiting for it to come up.
  run->ctx->Clear();
  ASSERT_TRUE(run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", id}}})["success"]);
  // The wait is long because the runner must first use up its own time limit for coming up before
  // it reports that it is retrying.
  auto retrying = run->ctx->WaitForStatus(id, "reconnecting", 60s);
  ASSERT_TRUE(retrying);
  EXPECT_EQ(retrying->payload["last_error"], "Timed out");
  // Play must not start a second runner while this one retries.
  EXPECT_EQ(run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", id}}})["error"]["code"],
            "BadRequest");
  stop = run->Call("BindingsTunnel", "StopTunnel", {{{"tunnel_id", id}}});
  ASSERT_TRUE(stop["success"]) << stop;
  ASSERT_TRUE(run->ctx->WaitForStatus(id, "stopped", 1s));
  standin_->Control("DELETE", "fail");
  // The fault is gone by now, so a runner that had outlived Stop could connect and would add
  // events. An unchanged count after the sleep shows that none did.
  const auto afterStop = run->ctx->Events().size();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(run->ctx->Events().size(), afterStop) << "nothing is reported after Stop";
  EXPECT_EQ(models::GetTunnelByID(id)->Status, models::TunnelStatus::Stopped);
}

TEST_F(ServiceTest, TerminationBySessionLimitFailsTheTunnelOnly) {
  auto run = NewRun();
  ASSERT_TRUE(SignInWithKey(*run)["success"]);
  const auto id = AddTunnel(*run, "web");
  ASSERT_TRUE(run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", id}}})["success"]);
  ASSERT_TRUE(run->ctx->WaitForStatus(id, "running"));
  standin_->Control("POST", "tunnels/latest/terminate", {{"reason", "session_limit"}});
  auto failed = run->ctx->WaitForStatus(id, "failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload["last_error"], "Session time limit reached");
  auto stored = models::GetTunnelByID(id);
  EXPECT_EQ(stored->Status, models::TunnelStatus::Failed);
  EXPECT_EQ(stored->LastError, "Session time limit reached");
  std::this_thread::sleep_for(2s);
  // The one "running" is from the start above. Had the runner connected again after the limit,
  // there would be a second within the two seconds.
  EXPECT_EQ(run->ctx->Count("TunnelStatus", "running"), 1u) << "the runner does not retry";
  EXPECT_EQ(run->ctx->Count("AuthExpired"), 0u);
  // The stop hook still reports the tunnel as stopped.
  run->Stop();
  EXPECT_EQ(run->ctx->Count("TunnelStatus", "stopped"), 1u);
  // Only the failure reaches the desktop's notifications, not the start or the stop.
  EXPECT_EQ(
      run->ctx->Notices(),
      (std::vector<std::string>{"Туннель «web» остановлен / Ошибка: Session time limit reached"}));
}

TEST_F(ServiceTest, TerminationBecauseTheSignInEndedSignsOut) {
  auto run = NewRun();
  BrowserSignIn(*run);
  ASSERT_TRUE(run->ctx->WaitForEvent("UserLogin"));
  const auto id = AddTunnel(*run, "web");
  ASSERT_TRUE(run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", id}}})["success"]);
  ASSERT_TRUE(run->ctx->WaitForStatus(id, "running"));
  auto session = LatestLoginSession()["id"].get<std::int64_t>();
  // The session is revoked before the tunnel is ended, so when the core hears the reason its
  // credentials are already refused by the service.
  standin_->Control("POST", "login-sessions/" + std::to_string(session) + "/revoke");
  standin_->Control("POST", "tunnels/latest/terminate", {{"reason", "session_ended"}});
  ASSERT_TRUE(run->ctx->WaitForStatus(id, "failed"));
  ASSERT_TRUE(run->ctx->WaitForEvent("AuthExpired"));
  auto names = run->ctx->Names();
  auto logout = std::find(names.begin(), names.end(), "UserLogout");
  auto expired = std::find(names.begin(), names.end(), "AuthExpired");
  // Both iterators point into the same copy of the names, so the smaller one is the earlier event.
  // If UserLogout were missing, logout would be the end of the list and the comparison would fail
  // as well.
  EXPECT_LT(logout, expired);
  auto notices = run->ctx->Notices();
  EXPECT_NE(std::find(notices.begin(), notices.end(),
                      "Сеанс завершён / Сессия истекла или была завершена в личном кабинете, "
                      "войдите снова"),
            notices.end())
      << ::testing::PrintToString(notices);
  EXPECT_EQ(run->Call("BindingsVorn", "GetCurrentUser")["data"]["id"], 0);
  EXPECT_TRUE(
      util::Is(session::LoadAny(run->helper->sessionStores()).error(), session::ErrNotLoggedIn()));
  EXPECT_TRUE(models::GetTunnelByID(id)) << "tunnel records stay";
}

TEST_F(ServiceTest, LogoutStopsTunnelsAndWipesTheirRecordsAndSettings) {
  auto run = NewRun();
  ASSERT_TRUE(SignInWithKey(*run)["success"]);
  const auto id = AddTunnel(*run, "web");
  ASSERT_TRUE(run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", id}}})["success"]);
  ASSERT_TRUE(run->ctx->WaitForStatus(id, "running"));
  run->ctx->Clear();
  ASSERT_TRUE(run->Call("BindingsApp", "Logout")["success"]);
  // The whole list is compared, which is why the events were cleared right before Logout. The
  // order counts: the tunnel is stopped first, then the user is gone, then the page is told to
  // read its list again.
  EXPECT_EQ(run->ctx->Names(),
            (std::vector<std::string>{"TunnelStatus", "UserLogout", "RefreshTunnels"}));
  EXPECT_EQ(run->Call("BindingsTunnel", "ListTunnels")["data"], json::array());
  EXPECT_EQ(run->Call("BindingsConfig", "GetConfig")["data"]["token"], "");
  EXPECT_TRUE(models::ListDesktopConfigs()->empty());
  // Asks the keyring itself rather than the core, whose empty "token" answer would not show
  // whether the key was really deleted.
  EXPECT_TRUE(util::Is(session::keyring::Get(run->helper->APIKeys().Account()).error(),
                       session::keyring::ErrNotFound()));
  EXPECT_EQ(run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", id}}})["error"]["code"],
            "NotFound");
}

TEST_F(ServiceTest, UpdateCheckComparesVersionsAndSaysHowToUpgrade) {
  const installmethod::InstallInfo install{"apt", "sudo apt upgrade vorn-desktop", "",
                                           "https://docs.example/install"};
  struct Case {
    std::string latest;   // what the service says
    std::string current;  // the program's version
    json data;
  };
  const json no = {{"update_available", false}};
  // current is repeated as the program gave it, while latest is expected in its plain form,
  // without a leading "v" and with three numbers.
  auto yes = [&](const std::string& current, const std::string& latest) {
    return json{{"update_available", true},   {"current", current}, {"latest", latest},
                {"command", install.Command}, {"download_url", ""}, {"docs_url", install.DocsURL}};
  };
  // The service's version is on the left. "v1" counts as 1.0.0, and a release candidate is older
  // than its release, so "v0.5.0" is news to "v0.5.0-rc.1" but not the reverse. An unreadable
  // latest version offers nothing, while an unreadable current one is offered whatever the service
  // names.
  const std::vector<Case> cases = {
      {"0.6.0", "v0.5.0", yes("v0.5.0", "0.6.0")},
      {"v1", "v0.5.0", yes("v0.5.0", "1.0.0")},
      {"v0.5.0", "v0.5.0", no},
      {"v0.5.0-rc.1", "v0.5.0", no},
      {"v0.5.0", "v0.5.0-rc.1", yes("v0.5.0-rc.1", "0.5.0")},
      {"", "v0.5.0", no},
      {"not a version", "v0.5.0", no},
      {"0.4.9", "a local build", yes("a local build", "0.4.9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest + " vs " + c.current);
    standin_->Control("POST", "settings", {{"client", {{"desktop_version", c.latest}}}});
    UpdateCheckConfig config{standin_->BaseURL(), "Vorn-Desktop/test", c.current,
                             [&] { return install; }};
    // The free function is called directly, so each case asks the service again. The bound
    // IsUpdateAvailable keeps its first answer and would repeat it for the remaining cases.
    json answer = isUpdateAvailable(config, nullptr);
    ASSERT_TRUE(answer.value("success", false)) << answer;
    EXPECT_EQ(answer["data"], c.data);
  }

  standin_->Control("POST", "fail", {{"path", "v1/internal/cli/settings"}, {"code", "BadGateway"}});
  UpdateCheckConfig config{standin_->BaseURL(), "Vorn-Desktop/test", "v0.5.0", nullptr};
  json failed = isUpdateAvailable(config, nullptr);
  // The default is true, so an answer without a "success" field fails the check instead of passing
  // for a reported failure.
  EXPECT_FALSE(failed.value("success", true));
  EXPECT_EQ(failed["error"]["code"], "InternalServerError");
}

TEST_F(ServiceTest, UpdateCheckAsksOnceWhateverTheNumberOfScreens) {
  auto run = NewRun();
  // Slow and failing: the screens that ask meanwhile wait for this one answer, and the
  // failure is kept like a success.
  standin_->Control("POST", "fail",
                    {{"path", "v1/internal/cli/settings"},
                     {"code", "ServiceUnavailable"},
                     {"delay_ms", 500},
                     {"times", 1}});
  // Sized before the threads start and not changed after, so the elements stay where they are
  // while the threads write to them.
  std::vector<json> answers(6);
  std::vector<std::thread> screens;
  for (auto& answer : answers) {
    // answer is a reference, so each lambda captures its own element of the vector, and no two
    // threads write to the same one.
    screens.emplace_back([&] { answer = run->Call("BindingsApp", "IsUpdateAvailable"); });
  }
  // All threads must be joined before answers is read; until then they may still be writing.
  for (auto& screen : screens) screen.join();
  for (const auto& answer : answers) {
    EXPECT_EQ(answer, answers.front());
    EXPECT_FALSE(answer.value("success", true)) << answer;
  }
  // The fault was set for a single request. A new question to the service would now succeed, so an
  // equal answer means that the failure was kept.
  EXPECT_EQ(run->Call("BindingsApp", "IsUpdateAvailable"), answers.front());
  EXPECT_EQ(standin_->Control("GET", "requests?path=v1/internal/cli/settings").size(), 1u);
}

// What the card shows of a running tunnel: exact counts for a known exchange, a rate
// while it runs, and quiet once it is over.
TEST_F(ServiceTest, ActivityCountsAKnownExchangeExactlyThenFallsQuiet) {
  // Both sizes are larger than the buffers of the exchange, so the data moves in several pieces
  // and the counters have to add them up.
  constexpr std::size_t kSend = 70 * 1024;
  constexpr std::size_t kGive = 900 * 1024;
  // Declared before the run and therefore destroyed after it, so the application is still
  // listening while the core stops.
  ExchangeApp app(kSend, kGive);
  auto run = NewRun();
  ASSERT_TRUE(SignInWithKey(*run)["success"]);
  const auto id = AddTunnel(*run, "exchange", {{"local_addr", "http://" + app.Addr()}});
  ASSERT_TRUE(run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", id}}})["success"]);
  auto running = run->ctx->WaitForStatus(id, "running");
  ASSERT_TRUE(running);

  json first = run->Call("BindingsTunnel", "GetTunnelActivity", {{{"tunnel_id", id}}});
  ASSERT_TRUE(first["success"]) << first;
  EXPECT_EQ(first["data"], (json{{"tunnel_id", id},
                                 {"open", 0},
                                 {"total", 0},
                                 {"bytes_in", 0},
                                 {"bytes_out", 0},
                                 {"rate_in", 0.0},
                                 {"rate_out", 0.0},
                                 {"local_error", ""},
                                 {"local_error_at", 0}}));

  // Two equal exchanges tell a running total from the figures of the last connection: 2 * 71680 =
  // 143360 bytes in and 2 * 921600 = 1843200 bytes out. "In" is what the visitor sends.
  ASSERT_EQ(Exchange(running->payload["remote_addr"], kSend), kGive);
  ASSERT_EQ(Exchange(running->payload["remote_addr"], kSend), kGive);
  // All four conditions must hold in one event. Right after the second exchange the total is
  // already 2 while the rates may still be above zero, and an event like that is passed over.
  auto done = run->ctx->WaitFor([&](const Event& e) {
    return e.name == "TunnelActivity" && e.payload["total"] == 2 && e.payload["open"] == 0 &&
           e.payload["rate_in"] == 0 && e.payload["rate_out"] == 0;
  });
  ASSERT_TRUE(done) << json(run->ctx->Names());
  EXPECT_EQ(done->payload["tunnel_id"], id);
  EXPECT_EQ(done->payload["bytes_in"], 2 * kSend);
  EXPECT_EQ(done->payload["bytes_out"], 2 * kGive);
  EXPECT_EQ(done->payload["local_error"], "");
  bool sawRate = false;
  for (const auto& e : run->ctx->Events())
    if (e.name == "TunnelActivity" && e.payload["rate_out"].get<double>() > 0) sawRate = true;
  EXPECT_TRUE(sawRate) << "a rate while the exchange ran";
  json now = run->Call("BindingsTunnel", "GetTunnelActivity", {{{"tunnel_id", id}}})["data"];
  // The method and the last event must agree in every field, so a page that asks and a page that
  // listens show the same figures.
  EXPECT_EQ(now, done->payload);

  // Nothing changes any more: no event until something happens.
  const auto quiet = run->ctx->Count("TunnelActivity");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(run->ctx->Count("TunnelActivity"), quiet) << "an idle tunnel sends nothing";

  // A new run counts from nothing; a stopped tunnel has no figures.
  ASSERT_TRUE(run->Call("BindingsTunnel", "StopTunnel", {{{"tunnel_id", id}}})["success"]);
  EXPECT_EQ(
      run->Call("BindingsTunnel", "GetTunnelActivity", {{{"tunnel_id", id}}})["data"]["total"], 0);
  EXPECT_EQ(
      run->Call("BindingsTunnel", "GetTunnelActivity", {{{"tunnel_id", 4242}}})["error"]["code"],
      "NotFound");
}

TEST_F(ServiceTest, ALocalAppThatIsDownIsToldApartAndClearsWhenItListens) {
  // Nothing listens on this port yet. It is fixed now so that the tunnel can point to it and the
  // application can take it later.
  const std::uint16_t port = ClosedPort();
  const std::string local = "127.0.0.1:" + std::to_string(port);
  auto run = NewRun();
  ASSERT_TRUE(SignInWithKey(*run)["success"]);
  const auto id = AddTunnel(*run, "down", {{"local_addr", "http://" + local}});
  ASSERT_TRUE(run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", id}}})["success"]);
  auto running = run->ctx->WaitForStatus(id, "running");
  ASSERT_TRUE(running);
  const std::string publicURL = running->payload["remote_addr"];

  // Zero bytes alone could also mean that the public address is dead. The local_error awaited next
  // shows that the tunnel took the visitor and found no application.
  EXPECT_EQ(Exchange(publicURL, 10), 0u);
  auto down = run->ctx->WaitFor([&](const Event& e) {
    return e.name == "TunnelActivity" && !e.payload["local_error"].get<std::string>().empty();
  });
  ASSERT_TRUE(down) << json(run->ctx->Names());
  EXPECT_EQ(down->payload["local_error"], "dial tcp " + local + ": Connection refused");
  EXPECT_GT(down->payload["local_error_at"].get<std::int64_t>(), 0);
  // A visitor who could not be passed on is not counted, which is why the first successful
  // exchange below brings the total to 1 and not 2.
  EXPECT_EQ(down->payload["total"], 0);
  // The tunnel itself is fine: no status change, and it stays running.
  EXPECT_EQ(run->ctx->Count("TunnelStatus"), 1u);

  // Takes the very port that the tunnel already points to. The tunnel is neither changed nor
  // restarted, so the next visitor must get through by the same runner.
  ExchangeApp app(10, 20, port);
  EXPECT_EQ(Exchange(publicURL, 10), 20u);
  auto up = run->ctx->WaitFor(
      [&](const Event& e) { return e.name == "TunnelActivity" && e.payload["total"] == 1; });
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload["local_error"], "");
  EXPECT_EQ(up->payload["local_error_at"], 0);
}

TEST_F(ServiceTest, NoActivityIsSentWhileTheWindowIsHidden) {
  ExchangeApp app(100, 1000);
  auto run = NewRun();
  ASSERT_TRUE(SignInWithKey(*run)["success"]);
  const auto id = AddTunnel(*run, "hidden", {{"local_addr", "http://" + app.Addr()}});
  ASSERT_TRUE(run->Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", id}}})["success"]);
  auto running = run->ctx->WaitForStatus(id, "running");
  ASSERT_TRUE(running);

  // Hidden only once the tunnel runs and before any visitor comes, so an activity event counted
  // below could come from nothing but this exchange.
  run->helper->SetWindowVisible(false);
  ASSERT_EQ(Exchange(running->payload["remote_addr"], 100), 1000u);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(run->ctx->Count("TunnelActivity"), 0u);
  // The counters count all the same, for the page to ask when it is seen again.
  EXPECT_EQ(
      run->Call("BindingsTunnel", "GetTunnelActivity", {{{"tunnel_id", id}}})["data"]["total"], 1);

  run->helper->SetWindowVisible(true);
  // No new visitor comes after the window is shown, so this event can only carry what was counted
  // while it was hidden.
  auto caughtUp = run->ctx->WaitForEvent("TunnelActivity", 5s);
  ASSERT_TRUE(caughtUp);
  EXPECT_EQ(caughtUp->payload["total"], 1);
  EXPECT_EQ(caughtUp->payload["bytes_in"], 100);
  EXPECT_EQ(caughtUp->payload["bytes_out"], 1000);
}

// The status icon's menu acts through the core while its runners report from their own
// threads: it follows the tunnel's states and its local app as the page does.
TEST_F(ServiceTest, TheStatusIconsMenuStartsAndStopsATunnelAndFollowsIt) {
  const std::uint16_t port = ClosedPort();
  // Built without NewRun because the tray has to be attached before Start; otherwise it could miss
  // changes made while the core starts.
  auto run = std::make_unique<DesktopRun>(standin_->BaseURL());
  auto tray = Tray::New(run->helper);
  tray->Attach(run->ctx);
  run->Start();
  ASSERT_TRUE(SignInWithKey(*run)["success"]);
  AddTunnel(*run, "menu", {{"local_addr", "http://127.0.0.1:" + std::to_string(port)}});
  using Look = shell::StatusMenu::Look;
  // Waits until the newest menu has this label and look. Older menus are not searched, so the menu
  // returned describes the present state, and its items can be called.
  auto shows = [&](const std::string& label, Look look) {
    return run->ctx->WaitForMenu([&](const shell::StatusMenu& menu) {
      return menu.items.size() == 1 && menu.items[0].label == label && menu.look == look;
    });
  };
  auto stopped = shows("menu — остановлен", Look::Idle);
  ASSERT_TRUE(stopped);

  // The first entry of the submenu changes its meaning with the state: it starts a stopped tunnel
  // here and stops a running one further down, which is why each call uses the menu that was just
  // waited for.
  stopped->items[0].submenu[0].call();  // "Запустить"
  auto running = shows("menu — работает", Look::Running);
  ASSERT_TRUE(running) << json(run->ctx->Names());
  EXPECT_EQ(running->tooltip, "Vorn: работает 1 туннель");
  // The second entry carries the public address as its text to copy, so the visitor below uses
  // what a user would paste.
  const std::string publicURL = running->items[0].submenu[1].copy;
  ASSERT_FALSE(publicURL.empty());

  // The menu turns to "attention" only after a visitor has found the application missing, so one
  // has to come first.
  EXPECT_EQ(Exchange(publicURL, 10), 0u);
  auto down = shows("menu — работает, приложение не отвечает", Look::Attention);
  ASSERT_TRUE(down);

  down->items[0].submenu[0].call();  // "Остановить"
  ASSERT_TRUE(shows("menu — остановлен", Look::Idle));
  EXPECT_TRUE(run->ctx->Notices().empty()) << json(run->ctx->Notices());
}

// Late reports about a sign-in: each case brings the core to a state, then makes a report
// of an earlier sign-in arrive (as its keep-alive, a runner or a start would deliver it)
// and checks that the sign-in in force is untouched.
struct SignInRace {
  std::string name;
  // Takes the base class because SignInRaceTest names SignInRace in its own base and can be
  // defined only after it. The cases cast back down, which is valid since Play passes a
  // SignInRaceTest.
  std::function<void(ServiceTest& test, DesktopRun& run)> play;
};

// GoogleTest finds this by argument lookup and prints a case by its name instead of as raw bytes.
void PrintTo(const SignInRace& race, std::ostream* out) {
  *out << race.name;
}

// The cases are plain functions outside the class, so the helpers they need are made public here;
// in ServiceTest they are protected.
class SignInRaceTest : public ServiceTest, public ::testing::WithParamInterface<SignInRace> {
 public:
  void Play(DesktopRun& run) { GetParam().play(*this, run); }
  using ServiceTest::AddTunnel;
  using ServiceTest::BrowserSignIn;
  using ServiceTest::SignInWithKey;
  StandinProcess& Standin() { return *standin_; }
};

// Signs in through the browser and returns the generation of that sign-in.
std::uint64_t SessionSignIn(ServiceTest& test, DesktopRun& run) {
  auto& race = static_cast<SignInRaceTest&>(test);
  run.ctx->Clear();
  race.BrowserSignIn(run);
  EXPECT_TRUE(run.ctx->WaitForEvent("UserLogin"));
  return run.helper->authGeneration();
}

json LatestLoginSession(StandinProcess& standin) {
  json sessions = standin.State()["login_sessions"];
  return sessions.empty() ? json() : sessions.back();
}

// True when one of the stores yields a session. A read that fails for another reason also gives
// false.
bool SessionStored(DesktopRun& run) {
  return static_cast<bool>(session::LoadAny(run.helper->sessionStores()));
}

// Token requests of the refresh grant: (answered, refused).
std::pair<int, int> Refreshes(StandinProcess& standin) {
  int ok = 0, failed = 0;
  for (const auto& request : standin.Control("GET", "requests?path=v1/internal/cli/login/token")) {
    const json grant = request.value("form", json::object()).value("grant_type", json::array());
    if (grant != json::array({"refresh_token"})) continue;
    (request.value("status", 0) == 200 ? ok : failed) += 1;
  }
  return {ok, failed};
}

const SignInRace kSignInRaces[] = {
    {"OldSessionExpiresAfterASignInWithAKey",
     [](ServiceTest& test, DesktopRun& run) {
       auto& race = static_cast<SignInRaceTest&>(test);
       const auto old = SessionSignIn(test, run);
       ASSERT_TRUE(race.SignInWithKey(run)["success"]);
       run.ctx->Clear();
       // The report names the replaced session's generation. It must be recognised as outdated, or
       // it would sign out the user who has just entered a key.
       run.helper->authExpired(old);
       EXPECT_EQ(run.Call("BindingsVorn", "GetCurrentUser")["data"]["auth_method"], "token");
       EXPECT_EQ(run.ctx->Count("AuthExpired") + run.ctx->Count("UserLogout"), 0u);
       EXPECT_EQ(run.Call("BindingsConfig", "GetConfig")["data"]["token"], kKey);
     }},
    {"OldSessionExpiresAfterANewBrowserSignIn",
     [](ServiceTest& test, DesktopRun& run) {
       const auto old = SessionSignIn(test, run);
       SessionSignIn(test, run);
       // Loaded after the second sign-in, so it is the new session. The same SessionID after the
       // late report shows that its credentials were neither removed nor replaced.
       const auto kept = session::LoadAny(run.helper->sessionStores());
       ASSERT_TRUE(kept);
       run.ctx->Clear();
       run.helper->authExpired(old);
       EXPECT_EQ(run.ctx->Count("AuthExpired"), 0u);
       EXPECT_EQ(run.Call("BindingsVorn", "GetCurrentUser")["data"]["auth_method"], "session");
       auto still = session::LoadAny(run.helper->sessionStores());
       ASSERT_TRUE(still) << "the new session's credentials stay stored";
       EXPECT_EQ(still->creds.SessionID, kept->creds.SessionID);
     }},
    {"KeepAliveFailureAfterSignOut",
     [](ServiceTest& test, DesktopRun& run) {
       const auto old = SessionSignIn(test, run);
       ASSERT_TRUE(run.Call("BindingsApp", "Logout")["success"]);
       run.ctx->Clear();
       run.helper->authExpired(old);
       // Not even a second UserLogout may come: signing out has already been reported, and a
       // report about the ended session has nothing to add.
       EXPECT_TRUE(run.ctx->Names().empty()) << json(run.ctx->Names());
       EXPECT_FALSE(SessionStored(run));
     }},
    {"StartThatReadTheCredentialsBeforeASignOut",
     [](ServiceTest& test, DesktopRun& run) {
       auto& race = static_cast<SignInRaceTest&>(test);
       ASSERT_TRUE(race.SignInWithKey(run)["success"]);
       const auto id = race.AddTunnel(run, "web");
       auto record = models::GetTunnelByID(id);
       ASSERT_TRUE(record);
       // The record and the generation are both taken before Logout, as a start would hold them
       // that had read the credentials and was then overtaken by the sign-out.
       const auto before = run.helper->authGeneration();
       ASSERT_TRUE(run.Call("BindingsApp", "Logout")["success"]);
       const auto connects = race.Standin().ConnectRequests().size();
       auto started = run.helper->startTunnel(*record, before);
       ASSERT_FALSE(started);
       EXPECT_TRUE(util::Is(started.error(), session::ErrNotLoggedIn()));
       // An empty address shows that no tunnel came up for the record. The pause and the count
       // that follow check that no request is sent late either.
       EXPECT_EQ(run.helper->statusTunnel(*record).publicURL, "");
       std::this_thread::sleep_for(500ms);
       EXPECT_EQ(race.Standin().ConnectRequests().size(), connects);
       EXPECT_EQ(run.ctx->Count("TunnelStatus", "running"), 0u);
     }},
    {"TenRunnersShareOneFailedRefreshAndAllComeUp",
     [](ServiceTest& test, DesktopRun& run) {
       auto& race = static_cast<SignInRaceTest&>(test);
       SessionSignIn(test, run);
       std::vector<std::int64_t> ids;
       for (int i = 0; i < 10; ++i) ids.push_back(race.AddTunnel(run, "web" + std::to_string(i)));
       const auto session = LatestLoginSession(race.Standin())["id"].get<std::int64_t>();
       // Ends just the access token; the refresh token still works. All ten runners then need a
       // new access token at the same moment.
       race.Standin().Control("POST",
                              "login-sessions/" + std::to_string(session) + "/expire-access");
       // The one refresh they all need fails once, slowly enough that all ten wait on it.
       race.Standin().Control("POST", "fail",
                              {{"path", "v1/internal/cli/login/token"},
                               {"code", "ServiceUnavailable"},
                               {"error", "try again"},
                               {"times", 1},
                               {"delay_ms", 1500}});
       run.ctx->Clear();
       for (auto id : ids)
         ASSERT_TRUE(run.Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", id}}})["success"]);
       for (auto id : ids) EXPECT_TRUE(run.ctx->WaitForStatus(id, "running", 60s)) << id;
       // Each waited for the one refresh and got its failure; none ended for good.
       EXPECT_EQ(run.ctx->Count("TunnelStatus", "reconnecting"), ids.size());
       EXPECT_EQ(run.ctx->Count("TunnelStatus", "failed"), 0u);
       // One refused and one answered request for ten runners. Had each refreshed for itself,
       // there would be more successful requests than one.
       EXPECT_EQ(Refreshes(race.Standin()), std::make_pair(1, 1)) << "(succeeded, failed)";
     }},
};

// The checks are inside each case. An ASSERT that fails there leaves the case's function and not
// this body, so nothing that depends on it may follow Play.
TEST_P(SignInRaceTest, ALateReportLeavesTheSignInInForce) {
  auto run = NewRun();
  Play(*run);
}

// The case's name becomes part of the test's name, so the names in the table must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Races, SignInRaceTest, ::testing::ValuesIn(kSignInRaces),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::app::testing
