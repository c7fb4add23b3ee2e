#pragma once

#include <atomic>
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

// Delivers an event instead of the window shell (tests, other front ends).
using EventEmitter = std::function<void(const shell::ShellContextPtr&, const std::string& name,
                                        const std::vector<nlohmann::json>& payload)>;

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

  // Sends an event to the page; dropped until the start hook has run.
  void emit(std::string_view name, const nlohmann::json& payload);
  void SetEventEmitter(EventEmitter emitter);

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
  void setAuth(AuthStatePtr state);
  std::string authMethod() const;
  util::Result<TunnelAuth> tunnelAuth() const;
  // `ctx` (optional) ends the request early.
  util::Result<api::UserCli> currentUser(const api::Option& option,
                                         const util::ContextPtr& ctx = nullptr) const;
  util::Result<api::UserCli> loginWithToken(const std::string& apiKey);
  util::Result<api::UserCli> loginWithSession(const session::Credentials& creds);
  void dropSession();
  void logout();
  void authExpired();
  void replacePendingLogin(std::shared_ptr<session::PendingLogin> login);
  std::string hostname() const;
  void setUser(std::optional<api::UserCli> user, bool notify);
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

  // --- Tunnel runners ---
  util::Status startTunnel(const models::Tunnel& record);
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
  void start(const shell::ShellContextPtr& ctx);
  void stop();

  // Restores the saved sign-in and, once the user is known, the saved tunnels.
  void restore();
  enum class Greeting { Done, GiveUp, Retry };
  // Reads the user of the restored `state`; when it is still the sign-in in force,
  // greets the user (without a notification) and restarts the saved tunnels.
  Greeting greetRestoredUser(const AuthStatePtr& state, const util::ContextPtr& ctx, bool firstTry);
  void retryRestoreInBackground(AuthStatePtr state);
  void endRestoreRetry();
  void startSavedTunnels();

  void setAuthLocked(AuthStatePtr state);
  bool insecureStorage(const AuthStatePtr& state) const;

  std::string workDir_;
  std::string stateFile_;
  util::HostInfo hostInfo_;
  ProcessSettings settings_;
  APIKeyStore apiKeys_;
  session::FileLockPtr credentialsLock_;

  // Registry of runners. `acceptingTunnels_` turns false for good when the stop hook
  // runs, so no runner starts after the others were stopped.
  std::mutex tunnelsLock_;
  std::map<std::int64_t, std::shared_ptr<Tunnel>> tunnels_;
  bool acceptingTunnels_ = true;

  std::atomic<std::int32_t> isRunning_{0};

  // Its thread sends through emit(); the destructor ends it before anything else goes.
  std::shared_ptr<ActivityMonitor> activity_;
  // Network changes and resume from sleep, for every runner; set once by NewHelper
  // (empty where the kernel's route messages cannot be had).
  std::shared_ptr<net::NetworkWatcher> network_;

  mutable std::mutex shellMu_;
  shell::ShellContextPtr shellCtx_;
  EventEmitter eventEmitter_;

  mutable std::mutex userLock_;
  std::optional<api::UserCli> user_;

  mutable std::mutex authLock_;
  AuthStatePtr auth_;
  util::ContextPtr stopKeepAlive_;
  std::shared_ptr<session::PendingLogin> pendingLogin_;

  // Ends background work (the restore retry) when the stop hook runs; the stop hook
  // waits for that thread, so nothing of it outlives the program's end.
  util::ContextPtr lifetime_ = util::Context::WithCancel(util::Context::Background());
  std::mutex restoreMu_;
  std::thread restoreThread_;

  util::TtlCache<nlohmann::json> cache_;
  std::mutex updateCheckMu_;
};

}  // namespace vorn::app
