// Bringing back what the user had when the program last ran: the sign-in first, then
// every saved tunnel that was not stopped.
#include <thread>

#include "api/server_error.h"
#include "app/helper.h"
#include "client/simple_backoff.h"
#include "models/tunnel.h"
#include "session/errors.h"
#include "util/log.h"
#include "util/thread_end.h"

namespace vorn::app {
namespace {

using namespace std::chrono_literals;

// Pauses between attempts to reach the service when it was down at start (typically a
// start at log-in before the network is up).
constexpr auto kRestoreRetryInitial = 2s;
constexpr auto kRestoreRetryMax = 60s;

// A refusal by the service will not change by asking again.
bool IsRefusal(const util::Error& err) {
  const auto* server = util::As<api::ServerError>(err);
  return server != nullptr && server->IsPermanent();
}

}  // namespace

void Helper::restore() {
  auto state = loadAuth();
  if (!state) return;
  setAuth(state);
  // Unreachable: keep the restored sign-in; when the service comes back, greet the user
  // and restart the tunnels.
  if (greetRestoredUser(state, lifetime_, true) == Greeting::Retry) retryRestoreInBackground(state);
}

Helper::Greeting Helper::greetRestoredUser(const AuthStatePtr& state, const util::ContextPtr& ctx,
                                           bool firstTry) {
  auto auth = tunnelAuth();
  if (!auth) return Greeting::GiveUp;
  auto user = currentUser(auth->option, ctx);
  if (!user) {
    if (util::Is(user.error(), session::ErrSessionExpired())) {
      authExpired();
      return Greeting::GiveUp;
    }
    const bool refused = IsRefusal(user.error());
    if (firstTry || refused) {
      log::Warn("Failed to get current user: {}", user.error().Text());
    } else {
      log::Debug("Service still unreachable: {}", user.error().Text());
    }
    return refused ? Greeting::GiveUp : Greeting::Retry;
  }
  // The user signed in or out meanwhile: that sign-in is in charge now.
  if (getAuth() != state || ctx->Done()) return Greeting::GiveUp;
  if (!firstTry) log::Info("Service reachable again, restoring the tunnels");
  setUser(*user, false);
  startSavedTunnels();
  return Greeting::Done;
}

void Helper::retryRestoreInBackground(AuthStatePtr state) {
  std::weak_ptr<Helper> weak = weak_from_this();
  util::ContextPtr lifetime = lifetime_;
  std::lock_guard lock(restoreMu_);
  if (restoreThread_.joinable()) return;  // one retry at a time; a start happens once
  restoreThread_ = std::thread([weak, lifetime, state = std::move(state)] {
    client::SimpleBackOff backoff(kRestoreRetryInitial, kRestoreRetryMax);
    while (true) {
      auto delay = std::chrono::duration_cast<util::Context::Clock::duration>(backoff.Backoff());
      if (lifetime->WaitFor(delay)) return;
      auto self = weak.lock();
      if (!self || self->getAuth() != state) return;
      if (self->greetRestoredUser(state, lifetime, false) != Greeting::Retry) return;
    }
  });
}

void Helper::endRestoreRetry() {
  lifetime_->Cancel();
  std::thread retry;
  {
    std::lock_guard lock(restoreMu_);
    retry = std::move(restoreThread_);
  }
  // The retry may hold the last reference to this Helper and so end it itself.
  util::JoinUnlessSelf(std::move(retry));
}

void Helper::startSavedTunnels() {
  auto saved = models::SearchTunnels({});
  if (!saved) {
    log::Error("Failed to search tunnels: {}", saved.error().Text());
    return;
  }
  for (const auto& record : *saved) {
    if (record.Status == models::TunnelStatus::Stopped) continue;
    if (auto started = startTunnel(record); !started)
      log::Warn("Failed to restart tunnel {}: {}", record.Name, started.error().Text());
  }
}

}  // namespace vorn::app
