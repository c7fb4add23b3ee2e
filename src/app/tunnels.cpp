// The registry of tunnel runners: what Play, Stop and Delete do to a running tunnel.
#include "app/events.h"
#include "app/helper.h"
#include "app/tunnel.h"
#include "session/errors.h"
#include "util/log.h"

namespace vorn::app {

const util::Error& ErrTunnelAlreadyRunning() {
  static const util::Error err = util::Error::Sentinel("tunnel is already running");
  return err;
}

const util::Error& ErrTunnelNotRunning() {
  static const util::Error err = util::Error::Sentinel("tunnel is not running");
  return err;
}

util::Status Helper::startTunnel(const models::Tunnel& record) {
  return startTunnel(record, authGeneration());
}

util::Status Helper::startTunnel(const models::Tunnel& record, std::uint64_t expected) {
  auto [state, generation] = currentAuth();
  if (generation != expected) return util::Fail(session::ErrNotLoggedIn());
  auto auth = tunnelAuth(state);
  if (!auth) return util::Fail(auth.error());

  std::weak_ptr<Helper> weak = weak_from_this();
  Tunnel::Hooks hooks;
  hooks.eventEmitter = [weak](std::string_view name, const nlohmann::json& payload) {
    if (auto self = weak.lock()) self->queueEvent(name, payload);
  };
  hooks.deliverEvents = [weak] {
    if (auto self = weak.lock()) self->deliverEvents();
  };
  hooks.markAsStopped = models::MarkTunnelAsStopped;
  hooks.markAsFailed = models::MarkTunnelAsFailed;
  hooks.markAsRunning = models::MarkTunnelAsRunning;
  // The expiry stops every runner, this one included: it runs on a task of its own, which
  // the stop hook waits for, rather than on the runner's thread.
  hooks.onLoginRequired = [weak, generation] {
    if (auto self = weak.lock()) {
      self->spawn("The end of an expired sign-in", [weak, generation] {
        if (auto helper = weak.lock()) helper->authExpired(generation);
      });
    }
  };

  util::Status started = util::Ok();
  {
    std::lock_guard lock(tunnelsLock_);
    if (!acceptingTunnels_) return util::Fail("the application is shutting down");
    // The credentials read above belong to `generation`: once a sign-out or another
    // sign-in moved the registry on, they must not start anything.
    advanceRegistryLocked(generation);
    if (generation != registryGeneration_) return util::Fail(session::ErrNotLoggedIn());
    if (auto it = tunnels_.find(record.ID); it != tunnels_.end()) {
      // A second runner for the same tunnel would hold a second session nobody can stop.
      if (it->second.runner->IsLive()) return util::Fail(ErrTunnelAlreadyRunning());
      it->second.runner->Retire();
      retireLocked(std::move(it->second.runner));
      tunnels_.erase(it);
    }
    auto runner = Tunnel::NewTunnel(record, {settings_.serviceAddr, settings_.desktopUserAgent},
                                    std::move(hooks), activity_->Watch(record.ID), network_);
    tunnels_[record.ID] = Registered{runner, generation};
    started = runner->Start(auth->apiKey, auth->option);
  }
  deliverEvents();
  return started;
}

void Helper::advanceRegistryLocked(std::uint64_t generation) {
  if (generation <= registryGeneration_) return;
  registryGeneration_ = generation;
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    if (it->second.generation < generation) {
      activity_->Unwatch(it->first, it->second.runner->Stats());
      it->second.runner->Stop();
      retireLocked(std::move(it->second.runner));
      it = tunnels_.erase(it);
    } else {
      ++it;
    }
  }
}

void Helper::retireLocked(std::shared_ptr<Tunnel> runner) {
  // Runners whose loops have ended are let go here, so the list stays short.
  std::erase_if(retired_, [](const std::shared_ptr<Tunnel>& old) {
    return old->WaitLoop(std::chrono::steady_clock::time_point{});
  });
  retired_.push_back(std::move(runner));
}

util::Status Helper::stopTunnel(const models::Tunnel& record) {
  {
    std::lock_guard lock(tunnelsLock_);
    if (auto it = tunnels_.find(record.ID); it != tunnels_.end()) {
      // Figures first: no activity of this run reaches the page after its "stopped".
      activity_->Unwatch(record.ID, it->second.runner->Stats());
      it->second.runner->Stop();
      retireLocked(std::move(it->second.runner));
      tunnels_.erase(it);
    }
  }
  deliverEvents();
  return util::Ok();
}

util::Status Helper::stopTunnelByUser(const models::Tunnel& record) {
  bool stopped = false;
  {
    std::lock_guard lock(tunnelsLock_);
    if (auto it = tunnels_.find(record.ID);
        it != tunnels_.end() && !it->second.runner->IsStopped()) {
      activity_->Unwatch(record.ID, it->second.runner->Stats());
      it->second.runner->Stop();
      retireLocked(std::move(it->second.runner));
      tunnels_.erase(it);
      stopped = true;
    }
  }
  if (stopped) {
    deliverEvents();
    return util::Ok();
  }
  // No runner, but the record says it runs (the program ended without its stop hook
  // and nobody restarted it): settle the record so the card stops claiming it.
  if (record.Status == models::TunnelStatus::Running ||
      record.Status == models::TunnelStatus::Reconnecting) {
    models::Tunnel copy = record;
    if (auto stored = models::MarkTunnelAsStopped(copy); !stored) return stored;
    emit(events::kTunnelStatus, TunnelStatus{"stopped", record.ID, "", ""}.ToJson());
    return util::Ok();
  }
  return util::Fail(ErrTunnelNotRunning());
}

void Helper::stopTunnels() {
  {
    std::lock_guard lock(tunnelsLock_);
    for (auto& [id, entry] : tunnels_) {
      activity_->Unwatch(id, entry.runner->Stats());
      entry.runner->Stop();
    }
  }
  deliverEvents();
}

void Helper::SetWindowVisible(bool visible) {
  activity_->SetVisible(visible);
}

TunnelActivity Helper::tunnelActivity(std::int64_t tunnelID) const {
  return activity_->Get(tunnelID);
}

client::Status Helper::statusTunnel(const models::Tunnel& record) {
  std::lock_guard lock(tunnelsLock_);
  auto it = tunnels_.find(record.ID);
  if (it == tunnels_.end()) return {};
  return it->second.runner->GetStatus();
}

helperapi::Tunnel Helper::tunnelWithStatus(const models::Tunnel& record) {
  helperapi::Tunnel view = record.APIFormat();
  view.remoteAddr = statusTunnel(record).publicURL;
  return view;
}

}  // namespace vorn::app
