// The desktop's sign-in state: a browser session or an API key, restored at start,
// switched on sign-in, dropped on sign-out or when the service ends the session.
#include <unistd.h>

#include <chrono>

#include "app/events.h"
#include "app/helper.h"
#include "app/response.h"
#include "app/tunnel.h"
#include "models/desktop_config.h"
#include "models/engine.h"
#include "session/desktop_naming.h"
#include "session/errors.h"
#include "session/keyring_store.h"
#include "session/session_db_store.h"
#include "util/build.h"
#include "util/log.h"

namespace vorn::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeepAliveInterval = 24h;
// A service that accepts the connection and then says nothing must not hold up a
// sign-in, a sign-out, nor the start (and so the end) of the program, for longer than
// this.
constexpr auto kUserRequestTimeout = 30s;

// Revokes a session's refresh token on the service; the caller decides what a failure
// means.
util::Status Revoke(const util::Result<std::shared_ptr<api::Client>>& cli,
                    const session::Credentials& creds, const util::ContextPtr& ctx) {
  if (!cli) return util::Fail(cli.error());
  return (*cli)->InternalCli.LoginRevoke(creds.RefreshToken, ctx);
}

// Two records of one session: its id where both have one, else its refresh token.
bool IsSameSession(const session::Credentials& a, const session::Credentials& b) {
  if (a.SessionID != 0 && b.SessionID != 0) return a.SessionID == b.SessionID;
  return a.RefreshToken == b.RefreshToken;
}

}  // namespace

nlohmann::json CurrentUser::ToJson() const {
  nlohmann::json out = ToPlainJson(user.ToJson());
  out["auth_method"] = authMethod;
  out["api_available"] = authMethod == kMethodSession;
  return out;
}

std::vector<session::StorePtr> Helper::sessionStores() const {
  return session::sessionStores(session::sessionAccount(settings_.serviceAddr));
}

util::Result<std::shared_ptr<api::Client>> Helper::sessionAPIClient() const {
  return api::Client::New(settings_.serviceAddr,
                          {api::WithUserAgent(settings_.desktopUserAgent), api::WithRetry(),
                           api::WithTimeout(kUserRequestTimeout)});
}

std::shared_ptr<session::Source> Helper::newSessionSource(session::StorePtr store,
                                                          session::Credentials creds) const {
  auto cli = sessionAPIClient();
  return session::NewSource(std::move(store), std::move(creds), cli ? *cli : nullptr,
                            std::string(build::Version()),
                            {session::WithFileLock(credentialsLock_)});
}

util::Result<api::UserCli> Helper::currentUser(const api::Option& option,
                                               const util::ContextPtr& ctx) const {
  auto cli = api::Client::New(settings_.serviceAddr,
                              {option, api::WithUserAgent(settings_.desktopUserAgent),
                               api::WithTimeout(kUserRequestTimeout)});
  if (!cli) return util::Fail(cli.error());
  auto answer = (*cli)->InternalCli.CurrentUser(ctx ? ctx : lifetime_);
  if (!answer.status) return util::Fail(answer.status.error());
  return std::move(*answer.value);
}

std::string Helper::hostname() const {
  if (!hostInfo_.hostname.empty()) return hostInfo_.hostname;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// --- the state itself ---

AuthStatePtr Helper::getAuth() const {
  std::lock_guard lock(authLock_);
  return auth_;
}

std::pair<AuthStatePtr, std::uint64_t> Helper::currentAuth() const {
  std::lock_guard lock(authLock_);
  return {auth_, authGeneration_};
}

std::uint64_t Helper::authGeneration() const {
  std::lock_guard lock(authLock_);
  return authGeneration_;
}

std::string Helper::authMethod() const {
  auto state = getAuth();
  return state ? state->method : "";
}

std::uint64_t Helper::setAuth(AuthStatePtr state) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(authLock_);
    generation = setAuthLocked(std::move(state));
  }
  // Runners of the sign-in that was in force stop: their credentials are not the user's
  // any more.
  {
    std::lock_guard lock(tunnelsLock_);
    advanceRegistryLocked(generation);
  }
  deliverEvents();
  return generation;
}

std::uint64_t Helper::setAuthLocked(AuthStatePtr state) {
  // Cancelling does not wait for the keep-alive: it may itself be on its way into
  // authExpired, which needs this lock.
  if (stopKeepAlive_) {
    stopKeepAlive_->Cancel();
    stopKeepAlive_.reset();
  }
  auth_ = std::move(state);
  const std::uint64_t generation = ++authGeneration_;
  if (!auth_ || auth_->method != kMethodSession || !auth_->source) return generation;
  auto ctx = util::Context::WithCancel(lifetime_);
  stopKeepAlive_ = ctx;
  std::weak_ptr<Helper> weak = weak_from_this();
  spawn("The session's keep-alive", [source = auth_->source, ctx, weak, generation] {
    source->KeepAlive(ctx, kKeepAliveInterval, [&](const util::Error& err) {
      if (ctx->Done()) return;
      if (util::Is(err, session::ErrSessionExpired())) {
        if (auto self = weak.lock()) self->authExpired(generation);
      } else {
        log::Debug("Failed to extend the session: {}", err.Text());
      }
    });
  });
  return generation;
}

util::Result<TunnelAuth> Helper::tunnelAuth() const {
  return tunnelAuth(getAuth());
}

util::Result<TunnelAuth> Helper::tunnelAuth(const AuthStatePtr& state) {
  if (!state) return util::Fail(session::ErrNotLoggedIn());
  if (state->method == kMethodSession) return TunnelAuth{"", api::WithTokenSource(state->source)};
  return TunnelAuth{state->token, api::WithUserToken(state->token)};
}

bool Helper::insecureStorage(const AuthStatePtr& state) const {
  if (!state) return false;
  if (state->method == kMethodSession)
    return state->source && state->source->Location() == session::kLocalDatabaseLocation;
  return state->tokenInDatabase;
}

bool Helper::setUser(std::optional<api::UserCli> user, bool notify,
                     std::optional<std::uint64_t> generation) {
  {
    std::lock_guard lock(userLock_);
    // Under userLock: a sign-in state that changes from here on sets its user after this.
    if (generation && *generation != authGeneration()) return false;
    user_ = std::move(user);
    if (user_) {
      UserLogin payload{*user_, notify, insecureStorage(getAuth())};
      queueEvent(events::kUserLogin, payload.ToJson());
    } else {
      queueEvent(events::kUserLogout, EmptyPayload());
    }
  }
  deliverEvents();
  return true;
}

std::optional<api::UserCli> Helper::getUser() const {
  std::lock_guard lock(userLock_);
  return user_;
}

CurrentUser Helper::GetCurrentUser() const {
  CurrentUser out;
  if (auto user = getUser()) {
    out.user = std::move(*user);
    out.authMethod = authMethod();
  } else {
    // The page takes id 0 as signed out; it reads the subscription unconditionally.
    out.user.Subscription = api::SubscriptionShort{};
  }
  return out;
}

// --- restoring at start ---

AuthStatePtr Helper::loadAuth() {
  auto found = session::LoadAny(sessionStores());
  if (found) {
    auto state = std::make_shared<authState>();
    state->method = std::string(kMethodSession);
    state->source = newSessionSource(found->store, found->creds);
    return state;
  }
  if (!util::Is(found.error(), session::ErrNotLoggedIn()))
    log::Warn("Failed to read saved session: {}", found.error().Text());
  auto key = apiKeys_.Read();
  if (!key) {
    log::Warn("Failed to read the saved API key: {}", key.error().Text());
    return nullptr;
  }
  if (!*key) return nullptr;
  auto state = std::make_shared<authState>();
  state->method = std::string(kMethodToken);
  state->token = (*key)->key;
  state->tokenInDatabase = (*key)->inDatabase;
  return state;
}

// --- signing in and out ---

util::Result<std::string> Helper::Login() {
  auto cli = api::Client::New(
      settings_.serviceAddr,
      {api::WithUserAgent(settings_.desktopUserAgent), api::WithTimeout(kUserRequestTimeout)});
  if (!cli) return util::Fail(cli.error());
  auto settings = (*cli)->System.GetSettings(lifetime_);
  if (!settings.status) return util::Fail(settings.status.error());

  auto sessionCli = sessionAPIClient();
  if (!sessionCli) return util::Fail(sessionCli.error());
  session::LoginOptions options{settings.value->PortalURL, "desktop", std::string(build::Version()),
                                hostname()};
  auto pending = session::StartLogin(*sessionCli, options);
  if (!pending) return util::Fail(pending.error());
  std::shared_ptr<session::PendingLogin> login = *pending;
  if (!replacePendingLogin(login)) return util::Fail("the application is shutting down");

  std::weak_ptr<Helper> weak = weak_from_this();
  spawn("The browser sign-in", [login, weak, ctx = lifetime_] {
    auto creds = login->Wait(ctx);
    auto self = weak.lock();
    if (!self || ctx->Done()) return;
    if (!creds) {
      if (util::Is(creds.error(), session::ErrLoginCancelled())) return;
      // Another sign-in or a cancel took its place meanwhile: nobody waits for this one.
      if (!self->takePendingLogin(login)) return;
      log::Error("Failed to login: {}", creds.error().Text());
      self->emit(events::kLoginFailed, LoginFailed{creds.error().Text()}.ToJson());
      return;
    }
    if (auto user = self->loginWithSession(*creds, login); !user) {
      if (util::Is(user.error(), session::ErrLoginCancelled())) return;
      log::Error("Failed to save session: {}", user.error().Text());
      self->emit(events::kLoginFailed, LoginFailed{user.error().Text()}.ToJson());
    }
  });
  return login->URL();
}

void Helper::CancelLogin() {
  replacePendingLogin(nullptr);
}

bool Helper::replacePendingLogin(std::shared_ptr<session::PendingLogin> login) {
  std::shared_ptr<session::PendingLogin> previous;
  bool taken = true;
  {
    std::lock_guard lock(authLock_);
    // Once the program is ending, a sign-in that was on its way must not start a server
    // nobody would close.
    if (login && lifetime_->Done()) {
      previous = std::move(login);
      taken = false;
    } else {
      previous = std::exchange(pendingLogin_, std::move(login));
    }
  }
  // Closing waits up to a second for the callback server: not under the lock.
  if (previous) previous->Close();
  return taken;
}

bool Helper::takePendingLogin(const std::shared_ptr<session::PendingLogin>& login) {
  std::lock_guard lock(authLock_);
  if (pendingLogin_ != login) return false;
  pendingLogin_.reset();
  return true;
}

util::Result<api::UserCli> Helper::loginWithSession(
    const session::Credentials& creds, const std::shared_ptr<session::PendingLogin>& login) {
  // The user cancelled, signed in otherwise or closed the program meanwhile: this sign-in
  // is nobody's any more, and a session nobody keeps must not stay valid on the service.
  if (!takePendingLogin(login)) {
    (void)Revoke(sessionAPIClient(), creds, lifetime_);
    return util::Fail(session::ErrLoginCancelled());
  }

  const auto stores = sessionStores();
  session::StorePtr chosen;
  auto saved = session::DoLocked(credentialsLock_, [&]() -> util::Status {
    auto previous = session::LoadAny(stores);
    chosen = stores.front();
    if (auto toKeyring = chosen->Save(creds); !toKeyring) {
      log::Warn("System keyring is unavailable, storing the session in the local database: {}",
                toKeyring.error().Text());
      chosen = stores.back();
      if (auto toDatabase = chosen->Save(creds); !toDatabase) return toDatabase;
    } else {
      (void)models::DeleteDesktopConfig(std::string(session::kSessionSetting));
    }
    if (previous && previous->creds.RefreshToken != creds.RefreshToken) {
      (void)Revoke(sessionAPIClient(), previous->creds, lifetime_);
      if (previous->store->Location() != chosen->Location()) (void)previous->store->Delete();
    }
    return util::Ok();
  });
  if (!saved) {
    (void)Revoke(sessionAPIClient(), creds, lifetime_);
    return util::Fail(saved.error());
  }

  auto source = newSessionSource(chosen, creds);
  auto user = currentUser(api::WithTokenSource(source));
  if (!user) return util::Fail(user.error());

  apiKeys_.Delete();
  auto state = std::make_shared<authState>();
  state->method = std::string(kMethodSession);
  state->source = source;
  const auto generation = setAuth(state);
  setUser(*user, true, generation);
  return user;
}

util::Result<api::UserCli> Helper::loginWithToken(const std::string& apiKey) {
  // A browser sign-in still waiting would replace this one when it completes.
  replacePendingLogin(nullptr);
  auto user = currentUser(api::WithUserToken(apiKey));
  if (!user) return util::Fail(user.error());
  auto inDatabase = apiKeys_.Save(apiKey);
  if (!inDatabase) return util::Fail(inDatabase.error());
  dropSession();
  auto state = std::make_shared<authState>();
  state->method = std::string(kMethodToken);
  state->token = apiKey;
  state->tokenInDatabase = *inDatabase;
  const auto generation = setAuth(state);
  setUser(*user, true, generation);
  return user;
}

void Helper::dropSession() {
  const auto stores = sessionStores();
  (void)session::DoLocked(credentialsLock_, [&]() -> util::Status {
    auto found = session::LoadAny(stores);
    if (!found) return util::Ok();
    if (auto revoked = Revoke(sessionAPIClient(), found->creds, lifetime_); !revoked)
      log::Warn("Failed to revoke the session on the server: {}", revoked.error().Text());
    (void)found->store->Delete();
    return util::Ok();
  });
}

void Helper::logout() {
  replacePendingLogin(nullptr);
  const bool session = authMethod() == kMethodSession;
  // Every runner stops with the sign-in they were started under.
  const auto generation = setAuth(nullptr);
  if (session) dropSession();
  apiKeys_.Delete();
  // Every tunnel and every setting: a database copy of the session goes too.
  models::DeleteAll();
  setUser(std::nullopt, false, generation);
  emit(events::kRefreshTunnels, EmptyPayload());
}

void Helper::authExpired(std::uint64_t generation) {
  AuthStatePtr expired;
  std::uint64_t now = 0;
  {
    std::lock_guard lock(authLock_);
    if (generation != authGeneration_ || !auth_ || auth_->method != kMethodSession) return;
    expired = auth_;
    now = setAuthLocked(nullptr);
  }
  log::Warn("Session expired or revoked, login is required");
  {
    std::lock_guard lock(tunnelsLock_);
    advanceRegistryLocked(now);
  }
  deliverEvents();
  // Only the session that died is deleted: a sign-in that stored its own meanwhile keeps it.
  const session::Credentials dead = expired->source->Credentials();
  const auto stores = sessionStores();
  (void)session::DoLocked(credentialsLock_, [&]() -> util::Status {
    for (const auto& store : stores) {
      auto stored = store->Load();
      if (stored && IsSameSession(*stored, dead)) (void)store->Delete();
    }
    return util::Ok();
  });
  {
    std::lock_guard lock(userLock_);
    if (now != authGeneration()) return;
    user_.reset();
    queueEvent(events::kUserLogout, EmptyPayload());
    queueEvent(events::kAuthExpired, EmptyPayload());
  }
  deliverEvents();
}

}  // namespace vorn::app
