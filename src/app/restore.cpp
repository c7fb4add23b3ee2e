// Bringing back what the user had when the program last ran: the sign-in first, then
// every saved tunnel that was not stopped.
#include "api/server_error.h"
#include "app/helper.h"
#include "client/simple_backoff.h"
#include "models/tunnel.h"
#include "session/errors.h"
#include "util/log.h"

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
  const auto generation = setAuth(state);
  // Unreachable: keep the restored sign-in; when the service comes back, greet the user
  // and restart the tunnels.
  if (greetRestoredUser(state, generation, lifetime_, true) == Greeting::Retry)
    retryRestoreInBackground(state, generation);
}

Helper::Greeting Helper::greetRestoredUser(const AuthStatePtr& state, std::uint64_t generation,
                                           const util::ContextPtr& ctx, bool firstTry) {
  if (authGeneration() != generation) return Greeting::GiveUp;
  auto auth = tunnelAuth(state);
  if (!auth) return Greeting::GiveUp;
  auto user = currentUser(auth->option, ctx);
  if (ctx->Done()) return Greeting::GiveUp;
  if (!user) {
    if (util::Is(user.error(), session::ErrSessionExpired())) {
      authExpired(generation);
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
  if (!setUser(*user, false, generation)) return Greeting::GiveUp;
  if (!firstTry) log::Info("Service reachable again, restoring the tunnels");
  startSavedTunnels(generation);
  return Greeting::Done;
}

void Helper::retryRestoreInBackground(AuthStatePtr state, std::uint64_t generation) {
  // One retry at a time; a start happens once.
  if (restoreRetrying_.exchange(true)) return;
  std::weak_ptr<Helper> weak = weak_from_this();
  spawn("The restore of the sign-in", [weak, lifetime = lifetime_, state = std::move(state),
                                       generation] {
    client::SimpleBackOff backoff(kRestoreRetryInitial, kRestoreRetryMax);
    while (true) {
      auto delay = std::chrono::duration_cast<util::Context::Clock::duration>(backoff.Backoff());
      if (lifetime->WaitFor(delay)) return;
      auto self = weak.lock();
      if (!self || self->authGeneration() != generation) return;
      if (self->greetRestoredUser(state, generation, lifetime, false) != Greeting::Retry) return;
    }
  });
}

void Helper::startSavedTunnels(std::uint64_t generation) {
  auto saved = models::SearchTunnels({});
  if (!saved) {
    log::Error("Failed to search tunnels: {}", saved.error().Text());
    return;
  }
  for (const auto& record : *saved) {
    if (record.Status == models::TunnelStatus::Stopped) continue;
    if (auto started = startTunnel(record, generation); !started)
      log::Warn("Failed to restart tunnel {}: {}", record.Name, started.error().Text());
  }
}

}  // namespace vorn::app
