/*
 * Keeps a list of tunnels for the status icon's menu and sends a new menu when that list changes.
 * Stored records are the base, and what events said since is laid over them from `heard_`, so a
 * reload does not bring back an older state. Helper events and menu actions may come from
 * different threads; they meet under `mu_`, which guards the lists and the window context. Changes
 * to the list end in publishLocked, which does nothing until Attach has supplied the context.
 */
#include "app/tray.h"

#include "app/events.h"
#include "app/tray_settings.h"
#include "models/tunnel.h"
#include "util/log.h"

namespace vorn::app {

std::shared_ptr<Tray> Tray::New(const std::shared_ptr<Helper>& helper) {
  std::shared_ptr<Tray> tray(new Tray(helper));
  helper->AddEventObserver(
      [weak = std::weak_ptr<Tray>(tray)](const std::string& name, const nlohmann::json& payload) {
        // The helper's observer holds no ownership, so an event after the tray is gone is ignored.
        if (auto self = weak.lock()) self->onEvent(name, payload);
      });
  return tray;
}

void Tray::Attach(const shell::ShellContextPtr& ctx) {
  ctx->SetCloseToTray(CloseToTrayEnabled());
  std::lock_guard lock(mu_);
  ctx_ = ctx;
  reloadLocked();
  publishLocked();
}

void Tray::ClosedToTray() {
  shell::ShellContextPtr ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
  }
  // The context is tested first, so the first-close question is not asked while there is no window
  // context to notify through.
  if (ctx == nullptr || !FirstCloseToTray()) return;
  ctx->Notify({"Vorn продолжает работать в фоне…",
               "Туннели остаются запущенными. Открыть окно или выйти можно через значок Vorn "
               "на панели."});
}

void Tray::onEvent(const std::string& name, const nlohmann::json& payload) {
  if (!payload.is_object()) return;
  std::lock_guard lock(mu_);
  if (ctx_ == nullptr) return;
  if (name == events::kTunnelStatus) {
    const std::int64_t id = payload.value("tunnel_id", std::int64_t{0});
    // Creates the entry for an id not heard of before, so the words survive until the reload below
    // can use them.
    Heard& heard = heard_[id];
    heard.status = payload.value("status", "");
    heard.publicURL = payload.value("remote_addr", "");
    // The local failure comes from activity events and outlives a status change only while the
    // tunnel is active.
    if (!IsActiveStatus(heard.status)) heard.localDown = false;
    ++heard.events;
    if (TrayTunnel* tunnel = findLocked(id)) {
      tunnel->status = heard.status;
      tunnel->publicURL = heard.publicURL;
      tunnel->localDown = heard.localDown;
    } else {
      // The id is not in the list yet, so read it from the database. This may erase the entry
      // behind `heard`, which must not be used afterwards.
      reloadLocked();
    }
  } else if (name == events::kTunnelActivity) {
    const std::int64_t id = payload.value("tunnel_id", std::int64_t{0});
    const bool down = payload.value("local_error_at", std::int64_t{0}) != 0;
    heard_[id].localDown = down;
    if (TrayTunnel* tunnel = findLocked(id)) tunnel->localDown = down;
  } else if (name == events::kUserLogout) {
    // Another user's tunnels may get the same ids.
    heard_.clear();
    reloadLocked();
  } else if (name == events::kRefreshTunnels || name == events::kTunnelsEdited ||
             name == events::kUserLogin || name == events::kAuthExpired) {
    reloadLocked();
  } else {
    return;
  }
  publishLocked();
}

TrayTunnel* Tray::findLocked(std::int64_t id) {
  for (auto& tunnel : tunnels_) {
    if (tunnel.id == id) return &tunnel;
  }
  return nullptr;
}

void Tray::reloadLocked() {
  auto records = models::SearchTunnels({});
  if (!records) {
    // The database is closed once the program ends; the menu keeps what it showed.
    log::Debug("The status icon's menu keeps its tunnels: {}", records.error().Text());
    return;
  }
  auto helper = helper_.lock();
  std::vector<TrayTunnel> tunnels;
  for (const auto& record : *records) {
    TrayTunnel tunnel{record.ID, record.Name, models::String(record.Status), "", false};
    if (auto it = heard_.find(record.ID); it != heard_.end()) {
      // An entry made by an activity event alone has no status; the stored one then stands.
      if (!it->second.status.empty()) {
        tunnel.status = it->second.status;
        tunnel.publicURL = it->second.publicURL;
      }
      tunnel.localDown = it->second.localDown;
    }
    // An active tunnel may have no address from events, so the helper is asked, if it still
    // exists.
    if (tunnel.publicURL.empty() && IsActiveStatus(tunnel.status) && helper)
      tunnel.publicURL = helper->statusTunnel(record).publicURL;
    tunnels.push_back(std::move(tunnel));
  }
  // Forgotten tunnels' words must not reach a new tunnel given the same id.
  std::erase_if(heard_, [&](const auto& entry) {
    return std::none_of(tunnels.begin(), tunnels.end(),
                        [&](const TrayTunnel& t) { return t.id == entry.first; });
  });
  tunnels_ = std::move(tunnels);
}

void Tray::publishLocked() {
  // `shownAny_` tells "nothing sent yet" from "an empty list sent": with no saved tunnels both
  // lists are equal at first, yet the menu must still go out once.
  if (ctx_ == nullptr || (shownAny_ && tunnels_ == shown_)) return;
  shown_ = tunnels_;
  shownAny_ = true;
  std::weak_ptr<Tray> weak = weak_from_this();
  TrayActions actions;
  actions.start = [weak](std::int64_t id) {
    if (auto self = weak.lock()) self->start(id);
  };
  actions.stop = [weak](std::int64_t id) {
    if (auto self = weak.lock()) self->stop(id);
  };
  // Posted under the lock: menus reach the window in the order they were made.
  ctx_->SetStatusMenu(BuildTrayMenu(tunnels_, actions));
}

void Tray::start(std::int64_t id) {
  auto helper = helper_.lock();
  if (!helper) return;
  auto record = models::GetTunnelByID(id);
  if (!record) return tellFailure("Не удалось запустить: " + record.error().Text());
  std::uint64_t mark = 0;
  {
    std::lock_guard lock(mu_);
    // Remembers how many status events came before the start. With a mark of 3, a count of 4
    // afterwards means the runner has already spoken, and its word is kept.
    mark = heard_[id].events;
  }
  // Called without `mu_`, which is not recursive: an event raised on this thread during the start
  // would block in onEvent.
  if (auto started = helper->startTunnel(*record); !started)
    return tellFailure("Не удалось запустить: " + started.error().Text());
  // Started is not connected: "connecting" until the runner says more, unless it already
  // has (a start that failed at once, say).
  std::lock_guard lock(mu_);
  Heard& heard = heard_[id];
  if (heard.events != mark) return;
  heard.status = "connecting";
  heard.publicURL.clear();
  // If the tunnel is not in the list, "connecting" waits in `heard_` for the next reload.
  if (TrayTunnel* tunnel = findLocked(id)) {
    tunnel->status = heard.status;
    tunnel->publicURL.clear();
    publishLocked();
  }
}

void Tray::stop(std::int64_t id) {
  auto helper = helper_.lock();
  if (!helper) return;
  auto record = models::GetTunnelByID(id);
  if (!record) return tellFailure("Не удалось остановить: " + record.error().Text());
  // The runner's "stopped" brings the menu along.
  if (auto stopped = helper->stopTunnelByUser(*record); !stopped)
    tellFailure("Не удалось остановить: " + stopped.error().Text());
}

void Tray::tellFailure(const std::string& text) {
  log::Warn("Status icon menu: {}", text);
  // The context is copied under the lock and notified outside it, so callers must not hold `mu_`.
  shell::ShellContextPtr ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
  }
  if (ctx) ctx->Notify({"Ошибка", text});
}

}  // namespace vorn::app
