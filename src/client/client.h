#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "api/client.h"
#include "api/connect.h"
#include "api/user_cli.h"
#include "client/errors.h"
#include "client/options.h"
#include "client/reconnect_gate.h"
#include "client/run_reports.h"
#include "util/context.h"
#include "util/error.h"

namespace vorn::client {

// A newer program version than the running one.
struct Update {
  std::string Current;
  std::string Latest;
};

// The signed-in user's name and e-mail, each left out of JSON when empty.
struct TunnelAccount {
  std::string Name;
  std::string Email;
  nlohmann::ordered_json ToJson() const;
};

struct Status {
  bool connected = false;
  std::string publicURL;  // of the current or the last session
};

// How long `Run` waits for the tunnel to come up.
inline constexpr std::chrono::seconds kRunConnectTimeout{30};

class Session;

// Keeps one tunnel of the user open: each pass of the reconnect loop asks the service
// for connection settings, holds an SSH session with the assigned node and copies the
// forwarded connections to the local address, until the loop is stopped or fails for
// good.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Reads the current user through `ServerCli` (its error is returned unchanged) and
  // fills the defaults into the options. `ctx` ends the read, retries and a token
  // refresh included; the context's error is returned then.
  static util::Result<std::shared_ptr<Client>> New(Options options,
                                                   const util::ContextPtr& ctx = nullptr);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The reconnect loop. Returns no error when `ctx` ends or the client is stopped, and
  // the error when it is permanent; every other failure is retried after a delay.
  // One loop at a time.
  util::Status Start(const util::ContextPtr& ctx);

  // Runs `Start` in the background and reports once whether the tunnel came up within
  // 30 seconds (see RunReports).
  std::unique_ptr<RunReports> Run(const util::ContextPtr& ctx);

  // Polls the status every 10 ms: no error once connected (after logging the forwarding
  // line) or when `ctx` ends first, ErrTimedOut when `timeout` passes first.
  util::Status Wait(const util::ContextPtr& ctx, std::chrono::nanoseconds timeout);

  // Ends the current session and the loop that runs it; `Start` then returns without
  // error. A later `Run` starts again where the client left off.
  void Stop();

  // The network changed or the machine woke up. A session that is up checks at once
  // that its node still answers (one keepalive with a short deadline); one that does
  // not ends, and the loop reconnects at once with its pause reset. A loop that waits
  // between sessions tries again at once. Safe from any thread.
  void CheckSessionNow();
  // Whether the machine has a default route. Without one the loop spends no attempts
  // after a failed session and its pause does not grow; the next attempt starts as soon
  // as a route is back. Safe from any thread.
  void SetNetworkRoute(bool hasDefaultRoute);
  // Where the loop waits between sessions; whoever restarts whole runs of this client
  // waits on it too.
  const std::shared_ptr<ReconnectGate>& Gate() const { return gate; }

  Status GetStatus() const;
  std::string GetBanner() const;
  // "SSH forward <local address>-<node address>".
  std::string String() const;
  std::int64_t TunnelID() const { return tunnelID.load(); }

  // The user read at creation; zero values for missing pieces.
  std::string GetAccount() const;
  TunnelAccount GetProfile() const;
  api::MemberSelf GetMember() const;
  std::int64_t GetUserID() const;
  std::int64_t GetTeamID() const;
  bool IsSubscriptionActive() const;
  bool IsProSubscription() const;

  // A newer command-line client version announced by the service, if any.
  std::optional<Update> IsUpdateAvailable(const util::ContextPtr& ctx = nullptr) const;

  // The text that names this tunnel in log lines: the public URL once known, otherwise
  // what the options ask for.
  std::string getIdentifier() const;

  const Options& GetOptions() const { return o; }

 private:
  friend class Session;

  struct reconnectInfo {
    std::string publicURL;
    std::string sessionID;
    std::string nodeAddress;
    std::string domain;
    std::uint32_t endpointPort = 0;
    std::string location;
    std::string localAddress;
  };

  Client(Options options, api::UserCli user);

  util::Status runLoop(const util::ContextPtr& ctx);
  util::Status connectAndServe(const util::ContextPtr& ctx);
  util::Result<api::Connect> ensureConnectInfo(const util::ContextPtr& ctx);
  std::string getPublicURL(const api::Connect& resp) const;
  void setConnected(const std::string& url);
  void setDisconnected();
  void setCleanupFn(std::function<void()> fn);
  void clearCleanupFn();
  void resetConnectInfo();
  std::string remoteAddr() const;
  void setLiveSession(const std::shared_ptr<Session>& session);
  void clearLiveSession(const Session* session);

  // Set once.
  Options o;
  api::UserCli user;
  std::shared_ptr<api::Client> serverCli;
  // Written and read by the loop task and the session code it runs.
  std::string sessionID;
  std::atomic<std::int64_t> tunnelID{0};
  bool issued = false;
  std::optional<api::Connect> connectResp;
  bool bannerShown = false;
  std::atomic<bool> sessionReplaced{false};
  std::optional<reconnectInfo> pendingReconnect;
  // Guards conn, addr, banner and remoteAddress (read by forwarded connections' logs).
  mutable std::mutex lock;
  bool conn = false;
  std::string addr;
  std::string banner;
  std::string remoteAddress;
  std::mutex cleanupMu;
  std::function<void()> cleanupFn;

  // Where forwarded connections are dialled: LocalAddress, with a wildcard host
  // ("", 0.0.0.0, ::) replaced by the loopback address of its family.
  std::string dialAddress;
  // The context of the running loop; `Stop` ends it.
  std::mutex loopMu;
  util::ContextPtr loopCtx;

  // News from the network watcher, and the last news that a session or an attempt took
  // in (loop task): news not taken in means the loop reconnects at once.
  std::shared_ptr<ReconnectGate> gate = std::make_shared<ReconnectGate>();
  std::uint64_t newsSeen = 0;
  // The session that `CheckSessionNow` asks, once its SSH connection is up.
  std::mutex liveMu;
  std::weak_ptr<Session> liveSession;
};

inline util::Result<std::shared_ptr<Client>> NewClient(Options options,
                                                       const util::ContextPtr& ctx = nullptr) {
  return Client::New(std::move(options), ctx);
}

// Compares two semantic versions; an `Update` (in canonical form, without a leading
// "v") when `latest` is newer.
util::Result<std::optional<Update>> AvailableUpdate(std::string_view current,
                                                    std::string_view latest);

// The public URL of a connect answer: "tcp://<domain>:<port>" for TCP tunnels,
// "http://<domain>" otherwise.
std::string PublicURLOf(const std::string& protocol, const api::Connect& resp);

// The connect request of one session.
api::ConnectOptions BuildConnectOptions(const Options& o, const std::string& sessionID);

// LocalAddress with a wildcard host replaced by loopback ("0.0.0.0:80" -> "127.0.0.1:80",
// ":80" -> "127.0.0.1:80", "[::]:80" -> "[::1]:80"); other addresses unchanged.
std::string LoopbackForWildcard(const std::string& localAddress);

}  // namespace vorn::client
