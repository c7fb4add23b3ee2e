#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "api/client.h"
#include "client/client.h"
#include "client/simple_backoff.h"
#include "models/tunnel.h"
#include "net/network_watcher.h"
#include "util/context.h"
#include "util/error.h"

namespace vorn::app {

// Queues one event for the page; called under the runner's locks, so it must not deliver
// (see EventQueue).
using TunnelEventEmitter =
    std::function<void(std::string_view name, const nlohmann::json& payload)>;
using TunnelStatusUpdater = std::function<util::Status(models::Tunnel&)>;
using TunnelFailedUpdater =
    std::function<util::Status(models::Tunnel&, const std::optional<util::Error>&)>;

// The first delay between whole runs, and the longest.
inline constexpr std::chrono::seconds kRunBackoffInitial{1};
inline constexpr std::chrono::seconds kRunBackoffMax{15};

// "Tunnel already active" as the card shows it.
inline constexpr std::string_view kTunnelAlreadyActiveText =
    "Tunnel already active. Stop the existing session or use another "
    "domain/subdomain/endpoint.";

// Keeps one saved tunnel running: turns the record into a tunnel client, runs it,
// starts whole runs again after a growing pause when the client gives up for a reason
// that can pass, stores the run state and tells the page about every change.
//
// Once `Stop` has run, nothing more is stored or sent for this runner: the loop and the
// client's callbacks report under `reportMu_` and only while the run context is alive,
// and `Stop` ends that context before it reports "stopped" under the same lock. Reports
// are queued under that lock and delivered (`deliverEvents`) once it is let go; `Stop`
// leaves the delivery to its caller, which may hold locks of its own.
//
// The runner owns its loop thread: `WaitLoop` joins it, and the last owner's destructor
// does if nobody did.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  struct Hooks {
    TunnelEventEmitter eventEmitter;
    TunnelStatusUpdater markAsStopped;
    TunnelFailedUpdater markAsFailed;
    TunnelStatusUpdater markAsRunning;
    // Delivers what `eventEmitter` queued; called where the runner holds no lock.
    std::function<void()> deliverEvents;
    // The sign-in is dead. Called on the loop's or the client's thread, with no lock of
    // the runner held; it must not wait for this runner's loop.
    std::function<void()> onLoginRequired;
  };

  // Where the runner's API client goes and how it introduces itself.
  struct Service {
    std::string addr;
    std::string userAgent;
  };

  // `stats`, when given, count the forwarded connections of every run; `network`, when
  // given, tells the client and the pause between runs about network changes and resume.
  static std::shared_ptr<Tunnel> NewTunnel(models::Tunnel record, Service service, Hooks hooks,
                                           std::shared_ptr<client::ConnStats> stats = nullptr,
                                           std::shared_ptr<net::NetworkWatcher> network = nullptr);

  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Makes the API client and starts the run loop on a thread of its own. `apiKey` is the
  // key of a key sign-in (empty for a session); `auth` authorises the API client.
  util::Status Start(const std::string& apiKey, const api::Option& auth);

  // Ends the loop, stores the tunnel as stopped and queues "stopped" for the page. Once
  // only; does not wait for the loop (see WaitLoop) and does not deliver the event.
  void Stop();

  // Ends the loop without a word: for a runner whose loop has already ended and that a
  // new one replaces.
  void Retire();

  // True while a loop runs that nobody has stopped.
  bool IsLive() const;
  bool IsStopped() const;

  // Waits until the loop thread has finished and joins it; true when it has (or never
  // started).
  bool WaitLoop(std::chrono::steady_clock::time_point deadline);
  bool WaitLoop(std::chrono::milliseconds timeout) {
    return WaitLoop(std::chrono::steady_clock::now() + timeout);
  }

  client::Status GetStatus() const;
  std::string getIdentifier() const;
  std::int64_t ID() const { return id_; }
  const std::shared_ptr<client::ConnStats>& Stats() const { return stats_; }

  // How the options of the tunnel client are made from a record (exposed for tests).
  static client::Options ClientOptions(const models::Tunnel& record);

 private:
  Tunnel(models::Tunnel record, Service service, Hooks hooks,
         std::shared_ptr<client::ConnStats> stats, std::shared_ptr<net::NetworkWatcher> network);

  void start();
  util::ContextPtr runContext() const;
  // Makes the tunnel client, trying again after a pause while the reason can pass; null
  // when the loop is to end (stopped, or failed for good and said so).
  std::shared_ptr<client::Client> createClient(const util::ContextPtr& ctx,
                                               client::SimpleBackOff& backoff);
  util::Result<std::shared_ptr<client::Client>> newClient(const util::ContextPtr& ctx);
  // One run of the client: true when the loop should run again.
  bool runOnce(const std::shared_ptr<client::Client>& cli, const util::ContextPtr& ctx,
               client::SimpleBackOff& backoff);
  // Reports a failed run; true when the loop should run again after the pause.
  bool retryAfter(const util::Error& err, const util::ContextPtr& ctx,
                  client::SimpleBackOff& backoff, client::ReconnectGate& gate);

  void emitStatus(std::string_view status, std::string remoteAddr = "", std::string lastError = "");
  void emitEvent(std::string_view name, const nlohmann::json& payload);
  void deliver();
  // Stores and reports a failure that ends the loop; under reportMu_. True when the
  // sign-in must be asked for again (the caller does that once it let go of the lock).
  bool failForGood(const util::Error& err, std::string_view shown);
  void loopEnded();
  // The run has failed for good and said so: the page may start the tunnel again at
  // once, even while the loop is still tearing the client down.
  void markEnded();

  // Client callbacks.
  void onReconnected(const std::string& publicURL);
  void onSessionExpiring(std::chrono::nanoseconds expiresIn);
  void onTerminated(const std::string& reason, const std::string& message);

  const std::int64_t id_;
  const Service service_;
  const Hooks hooks_;
  const std::string fallbackIdentifier_;  // for log lines until a public URL is known
  const std::shared_ptr<client::ConnStats> stats_;
  const std::shared_ptr<net::NetworkWatcher> network_;

  // The record the run-state changes write; guarded by reportMu_.
  models::Tunnel tunnel_;
  std::mutex reportMu_;

  std::shared_ptr<api::Client> serverCli_;
  std::string vornToken_;
  util::ContextPtr ctx_;

  mutable std::mutex mu_;  // stopped_, cli_, loop state
  bool stopped_ = false;
  std::shared_ptr<client::Client> cli_;
  bool loopStarted_ = false;
  bool loopFinished_ = false;
  bool ended_ = false;
  mutable std::condition_variable loopCv_;
  std::thread loop_;
};

}  // namespace vorn::app
