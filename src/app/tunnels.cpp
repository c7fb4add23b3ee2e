// The registry of tunnel runners: what Play, Stop and Delete do to a running tunnel.
#include "app/events.h"
#include "app/helper.h"
#include "app/tunnel.h"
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
  auto auth = tunnelAuth();
  if (!auth) return util::Fail(auth.error());

  std::weak_ptr<Helper> weak = weak_from_this();
  Tunnel::Hooks hooks;
  hooks.eventEmitter = [weak](std::string_view name, const nlohmann::json& payload) {
    if (auto self = weak.lock()) self->emit(name, payload);
  };
  hooks.markAsStopped = models::MarkTunnelAsStopped;
  hooks.markAsFailed = models::MarkTunnelAsFailed;
  hooks.markAsRunning = models::MarkTunnelAsRunning;
  hooks.onLoginRequired = [weak] {
    if (auto self = weak.lock()) self->authExpired();
  };

  std::lock_guard lock(tunnelsLock_);
  if (!acceptingTunnels_) return util::Fail("the application is shutting down");
  if (auto it = tunnels_.find(record.ID); it != tunnels_.end()) {
    // A second runner for the same tunnel would hold a second session nobody can stop.
    if (it->second->IsLive()) return util::Fail(ErrTunnelAlreadyRunning());
    it->second->Retire();
  }
  auto runner = Tunnel::NewTunnel(record, {settings_.serviceAddr, settings_.desktopUserAgent},
                                  std::move(hooks), activity_->Watch(record.ID), network_);
  tunnels_[record.ID] = runner;
  return runner->Start(auth->apiKey, auth->option);
}

util::Status Helper::stopTunnel(const models::Tunnel& record) {
  std::lock_guard lock(tunnelsLock_);
  if (auto it = tunnels_.find(record.ID); it != tunnels_.end()) {
    // Figures first: no activity of this run reaches the page after its "stopped".
    activity_->Unwatch(record.ID, it->second->Stats());
    it->second->Stop();
    tunnels_.erase(it);
  }
  return util::Ok();
}

util::Status Helper::stopTunnelByUser(const models::Tunnel& record) {
  {
    std::lock_guard lock(tunnelsLock_);
    if (auto it = tunnels_.find(record.ID); it != tunnels_.end() && !it->second->IsStopped()) {
      activity_->Unwatch(record.ID, it->second->Stats());
      it->second->Stop();
      tunnels_.erase(it);
      return util::Ok();
    }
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
  std::lock_guard lock(tunnelsLock_);
  for (auto& [id, runner] : tunnels_) {
    activity_->Unwatch(id, runner->Stats());
    runner->Stop();
  }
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
  return it->second->GetStatus();
}

helperapi::Tunnel Helper::tunnelWithStatus(const models::Tunnel& record) {
  helperapi::Tunnel view = record.APIFormat();
  view.remoteAddr = statusTunnel(record).publicURL;
  return view;
}

}  // namespace vorn::app
