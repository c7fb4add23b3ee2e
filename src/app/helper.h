#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/user_cli.h"
#include "app/activity_monitor.h"
#include "app/api_key_store.h"
#include "app/background_tasks.h"
#include "app/event_queue.h"
#include "app/process_settings.h"
#include "client/client.h"
#include "helperapi/tunnel_view.h"
#include "models/tunnel.h"
#include "net/network_watcher.h"
#include "session/credentials.h"
#include "session/file_lock.h"
#include "session/login.h"
#include "session/source.h"
#include "session/store.h"
#include "shell/shell.h"
#include "util/cache.h"
#include "util/context.h"
#include "util/error.h"
#include "util/host_info.h"

namespace vorn::app {

class Tunnel;

// Delivers an event instead of the window shell (tests, other front ends). The core never
// calls it with a lock held, so it may answer synchronously and call back into the core.
using EventEmitter = std::function<void(const shell::ShellContextPtr&, const std::string& name,
                                        const std::vector<nlohmann::json>& payload)>;

// A view of the core beside the page (the status icon); see Helper::AddEventObserver.
using EventObserver = std::function<void(const std::string& name, const nlohmann::json& payload)>;

// How the desktop acts for the user; never changed once made, replaced whole.
struct authState {
  std::string method;                       // "session" or "token"
  std::string token;                        // the API key ("token" only)
  std::shared_ptr<session::Source> source;  // the session's tokens ("session" only)
  bool tokenInDatabase = false;             // the API key is kept in the setting "token"
};
using AuthStatePtr = std::shared_ptr<const authState>;

inline constexpr std::string_view kMethodSession = "session";
inline constexpr std::string_view kMethodToken = "token";

// What a tunnel needs to act for the user.
struct TunnelAuth {
  std::string apiKey;  // empty for a session
  api::Option option;  // authorises an API client
};

// The signed-in user as the page receives it.
struct CurrentUser {
  api::UserCli user;
  std::string authMethod;
  nlohmann::json ToJson() const;
};

// "tunnel is already running": the tunnel has a live runner.
const util::Error& ErrTunnelAlreadyRunning();
// "tunnel is not running"
const util::Error& ErrTunnelNotRunning();

// The program's central object: configuration folder, state database, host
// information, the sign-in state, the tunnel runners, the window's context and the
// shared cache.
//
// Locks: userLock before authLock, never the other way round; the credentials lock is
// never taken under authLock; authLock and userLock are never taken under tunnelsLock.
// No event is delivered while any of them is held (see EventQueue).
//
// Sign-in generations: every change of the sign-in state (restore, sign-in, sign-out,
// expiry) starts a new generation. Whatever reports on a sign-in from another thread (an
// expiry seen by a runner or the keep-alive, a browser sign-in that completes, the
// restore) carries the generation it was started under and is dropped once the state has
// moved on. Runners belong to the generation whose credentials they were given; a new
// generation stops the older ones under tunnelsLock, the lock under which startTunnel
// checks the generation of the credentials it read.
//
// The end of the program: Closing cancels everything that waits on the network for the
// user (page calls, the restore, a browser sign-in, the keep-alive); the stop hook then
// stops every runner, waits for runners and background tasks together against one
// deadline, and closes the database.
class Helper : public std::enable_shared_from_this<Helper> {
 public:
  // Finds the configuration folder, creates it, reads the host information and opens
  // the state database. The service address and user agent come from `settings`.
  static util::Result<std::shared_ptr<Helper>> NewHelper();
  static util::Result<std::shared_ptr<Helper>> NewHelper(const ProcessSettings& settings);

  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The window's start and stop hooks; each does its work once per transition.
  void Start(const shell::ShellContextPtr& ctx);
  void Stop(const shell::ShellContextPtr& ctx);
  // The program has begun to end: cancels the waits of page calls in flight, sign-in and
  // restore, so that the stop hook that follows finds nothing blocked. Returns at once.
  void Closing();

  // Sends an event to the page; dropped until the start hook has run. Not under a lock:
  // code that holds one queues the event and delivers it once it has let go.
  void emit(std::string_view name, const nlohmann::json& payload);
  void queueEvent(std::string_view name, const nlohmann::json& payload);
  void deliverEvents();

  // Threads and tasks that did not end within the stop hook's deadline (0 once all did).
  // The program must not run its static destructors under them.
  std::size_t Stragglers() const { return stragglers_.load(); }
  void SetEventEmitter(EventEmitter emitter);
  // Adds a view beside the page. From the start hook on it hears every event the page
  // gets, in the same order, on the thread that delivers it and with no lock of the core
  // held; and events::kTunnelsEdited, which the page never gets. Add before the start hook.
  void AddEventObserver(EventObserver observer);
  // A call of the page added or renamed a saved tunnel: tells the views beside the page.
  void tunnelsEdited();

  const std::string& WorkDir() const { return workDir_; }
  const std::string& StateFile() const { return stateFile_; }
  const std::string& ServiceAddr() const { return settings_.serviceAddr; }
  const std::string& UserAgent() const { return settings_.desktopUserAgent; }
  const util::HostInfo& HostInfo() const { return hostInfo_; }
  util::TtlCache<nlohmann::json>& Cache() { return cache_; }
  bool IsRunning() const { return isRunning_.load() == 1; }
  shell::ShellContextPtr ShellCtx() const;
  const APIKeyStore& APIKeys() const { return apiKeys_; }

  // --- Sign-in state ---
  AuthStatePtr loadAuth();
  AuthStatePtr getAuth() const;
  // The state in force and its generation.
  std::pair<AuthStatePtr, std::uint64_t> currentAuth() const;
  std::uint64_t authGeneration() const;
  // Puts `state` in force as a new generation, which it returns; runners of older ones stop.
  std::uint64_t setAuth(AuthStatePtr state);
  std::string authMethod() const;
  util::Result<TunnelAuth> tunnelAuth() const;
  static util::Result<TunnelAuth> tunnelAuth(const AuthStatePtr& state);
  // `ctx` (default: the program's lifetime) ends the request early.
  util::Result<api::UserCli> currentUser(const api::Option& option,
                                         const util::ContextPtr& ctx = nullptr) const;
  util::Result<api::UserCli> loginWithToken(const std::string& apiKey);
  // Completes the browser sign-in `login` with `creds`, unless another sign-in, a cancel
  // or the end of the program took its place (ErrLoginCancelled, and the session is
  // revoked).
  util::Result<api::UserCli> loginWithSession(const session::Credentials& creds,
                                              const std::shared_ptr<session::PendingLogin>& login);
  void dropSession();
  void logout();
  // The session of `generation` was found dead; nothing happens once another sign-in
  // state is in force.
  void authExpired(std::uint64_t generation);
  // False (and `login` is closed) once the program is ending.
  bool replacePendingLogin(std::shared_ptr<session::PendingLogin> login);
  // True when `login` was the pending sign-in, which it no longer is.
  bool takePendingLogin(const std::shared_ptr<session::PendingLogin>& login);
  std::string hostname() const;
  // Sets the user and tells the page, unless `generation` (when given) is no longer the
  // sign-in in force.
  bool setUser(std::optional<api::UserCli> user, bool notify,
               std::optional<std::uint64_t> generation = std::nullopt);
  std::optional<api::UserCli> getUser() const;
  util::Result<std::shared_ptr<api::Client>> sessionAPIClient() const;
  std::shared_ptr<session::Source> newSessionSource(session::StorePtr store,
                                                    session::Credentials creds) const;
  std::vector<session::StorePtr> sessionStores() const;
  const session::FileLockPtr& credentialsLock() const { return credentialsLock_; }

  // Starts a browser sign-in and returns the address to open; its end arrives as an
  // event ("UserLogin" or "LoginFailed").
  util::Result<std::string> Login();
  void CancelLogin();
  CurrentUser GetCurrentUser() const;

  // The update check's envelope: the cached one of the last 30 minutes (a failure too),
  // or one asked of the service now.
  nlohmann::json IsUpdateAvailable();
  // The signed-in member's picture as a data: URL ("url", empty when there is none); one
  // fetched in the last 30 minutes is not fetched again.
  nlohmann::ordered_json GetAvatar();

  // --- Tunnel runners ---
  // Starts a runner with the credentials in force. With `generation`: only while that
  // sign-in is still in force (ErrNotLoggedIn otherwise).
  util::Status startTunnel(const models::Tunnel& record);
  util::Status startTunnel(const models::Tunnel& record, std::uint64_t generation);
  util::Status stopTunnel(const models::Tunnel& record);
  void stopTunnels();
  client::Status statusTunnel(const models::Tunnel& record);
  helperapi::Tunnel tunnelWithStatus(const models::Tunnel& record);
  // What the Stop button does: stops a runner that is not stopped, or settles a record
  // that claims to run without one; ErrTunnelNotRunning when there is nothing to stop.
  util::Status stopTunnelByUser(const models::Tunnel& record);

  // --- What goes through the tunnels ---
  // The window was hidden or minimised (false), or can be seen again (true).
  void SetWindowVisible(bool visible);
  TunnelActivity tunnelActivity(std::int64_t tunnelID) const;

 private:
  Helper(std::string workDir, util::HostInfo hostInfo, ProcessSettings settings);

  util::Status ensureFoldersExists();
  void deliver(const std::string& name, const nlohmann::json& payload);
  void start(const shell::ShellContextPtr& ctx);
  void stop();

  // Restores the saved sign-in and, once the user is known, the saved tunnels.
  void restore();
  enum class Greeting { Done, GiveUp, Retry };
  // Reads the user of the restored `state`; when it is still the sign-in in force,
  // greets the user (without a notification) and restarts the saved tunnels.
  Greeting greetRestoredUser(const AuthStatePtr& state, std::uint64_t generation,
                             const util::ContextPtr& ctx, bool firstTry);
  void retryRestoreInBackground(AuthStatePtr state, std::uint64_t generation);
  void startSavedTunnels(std::uint64_t generation);

  std::uint64_t setAuthLocked(AuthStatePtr state);
  // Runs `task` on a thread the stop hook waits for.
  void spawn(std::string name, std::function<void()> task);
  // Makes `generation` the registry's (when it is newer) and stops runners of older ones;
  // under tunnelsLock_. Returns the runners it stopped; the caller waits for nothing and
  // delivers their events once it let go of the lock.
  void advanceRegistryLocked(std::uint64_t generation);
  // Keeps a runner that left the registry until its loop has ended; under tunnelsLock_.
  void retireLocked(std::shared_ptr<Tunnel> runner);
  bool insecureStorage(const AuthStatePtr& state) const;

  std::string workDir_;
  std::string stateFile_;
  util::HostInfo hostInfo_;
  ProcessSettings settings_;
  APIKeyStore apiKeys_;
  session::FileLockPtr credentialsLock_;

  // Registry of runners. `acceptingTunnels_` turns false for good when the stop hook
  // runs, so no runner starts after the others were stopped. Runners that left it
  // (stopped, replaced) stay in `retired_` until their loops have ended: the stop hook
  // waits for them too.
  struct Registered {
    std::shared_ptr<Tunnel> runner;
    std::uint64_t generation = 0;
  };
  std::mutex tunnelsLock_;
  std::map<std::int64_t, Registered> tunnels_;
  std::vector<std::shared_ptr<Tunnel>> retired_;
  std::uint64_t registryGeneration_ = 0;
  bool acceptingTunnels_ = true;

  std::atomic<std::int32_t> isRunning_{0};
  // The start hook may still run (on the shell's start-up thread) when the stop hook
  // comes; the stop hook waits for it before it closes the database, and a start hook
  // that comes after the stop hook does nothing.
  std::mutex lifeMu_;
  std::condition_variable lifeCv_;
  bool started_ = false;
  bool starting_ = false;
  bool stopped_ = false;
  std::atomic<std::size_t> stragglers_{0};

  EventQueue events_;

  // Its thread sends through emit(); the destructor ends it before anything else goes.
  std::shared_ptr<ActivityMonitor> activity_;
  // Network changes and resume from sleep, for every runner; set once by NewHelper
  // (empty where the kernel's route messages cannot be had).
  std::shared_ptr<net::NetworkWatcher> network_;

  mutable std::mutex shellMu_;
  shell::ShellContextPtr shellCtx_;
  EventEmitter eventEmitter_;
  std::vector<EventObserver> observers_;

  mutable std::mutex userLock_;
  std::optional<api::UserCli> user_;

  mutable std::mutex authLock_;
  AuthStatePtr auth_;
  std::uint64_t authGeneration_ = 0;
  util::ContextPtr stopKeepAlive_;
  std::shared_ptr<session::PendingLogin> pendingLogin_;

  // Ends what waits on the network for the user (page calls, the restore retry, a browser
  // sign-in, the keep-alive) when the program begins to end.
  util::ContextPtr lifetime_ = util::Context::WithCancel(util::Context::Background());
  std::atomic<bool> restoreRetrying_{false};

  util::TtlCache<nlohmann::json> cache_;
  std::mutex updateCheckMu_;

  // Last, so it ends first: its threads are joined before any member they touch goes.
  BackgroundTasks tasks_;
};

}  // namespace vorn::app
