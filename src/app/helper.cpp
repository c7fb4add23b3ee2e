#include "app/helper.h"

#include <chrono>
#include <filesystem>

#include "app/events.h"
#include "app/notices.h"
#include "app/tunnel.h"
#include "models/desktop_config.h"
#include "models/engine.h"
#include "session/desktop_naming.h"
#include "util/build.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/private_path.h"

namespace vorn::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kCacheExpiry = 30min;
constexpr auto kCachePurgeInterval = 15min;
// How long the stop hook waits, all together, for the start hook, every runner's loop and
// every background task before it closes the database. Each of them ends within moments
// of its cancellation; the bound keeps a hang somewhere from holding up the user's exit.
constexpr auto kShutdownWait = 1500ms;

}  // namespace

Helper::Helper(std::string workDir, util::HostInfo hostInfo, ProcessSettings settings)
    : workDir_(std::move(workDir)),
      stateFile_((std::filesystem::path(workDir_) / "state.sql").string()),
      hostInfo_(std::move(hostInfo)),
      settings_(std::move(settings)),
      apiKeys_(apiKeyAccount(settings_.serviceAddr)),
      credentialsLock_(session::credentialsLock(workDir_)),
      events_([this](const std::string& name, const nlohmann::json& payload) {
        deliver(name, payload);
      }),
      cache_(kCacheExpiry, kCachePurgeInterval) {
  activity_ = ActivityMonitor::New(
      [this](const TunnelActivity& figures) {
        queueEvent(events::kTunnelActivity, figures.ToJson());
      },
      [this] { deliverEvents(); });
}

Helper::~Helper() {
  lifetime_->Cancel();
  activity_->Stop();
}

util::Result<std::shared_ptr<Helper>> Helper::NewHelper() {
  return NewHelper(Settings());
}

util::Result<std::shared_ptr<Helper>> Helper::NewHelper(const ProcessSettings& settings) {
  auto folder = util::GetDesktopConfigPath();
  if (!folder) return util::Fail(util::Error::Wrap("failed to get helper path", folder.error()));

  auto hostInfo = util::ReadHostInfo();
  if (!hostInfo) return util::Fail(hostInfo.error());

  std::shared_ptr<Helper> helper(new Helper(*folder, std::move(*hostInfo), settings));
  log::Info("Version: {}", build::Version());
  if (auto watcher = net::NetworkWatcher::Start()) {
    helper->network_ = *watcher;
  } else {
    log::Warn("Network changes are not watched: {}", watcher.error().Text());
  }
  log::Info("State file: {}", helper->stateFile_);

  if (auto made = helper->ensureFoldersExists(); !made) return util::Fail(made.error());
  // Created owner-only here, before SQLite would create it under the process's umask.
  if (auto owned = util::EnsurePrivateFile(helper->stateFile_); !owned) {
    return util::Fail(owned.error());
  }

  models::Config config;
  config.Driver = "sqlite";
  config.ShowSQL = log::GetLevel() == log::Level::Trace;
  config.MaxIdleConns = 2;
  config.MaxOpenConns = 0;
  config.ConnMaxLifetime = std::chrono::nanoseconds(0);
  config.BusyTimeout = 500;
  config.Cache = "shared";
  config.Path = helper->stateFile_;
  auto opened = models::NewEngine(util::Context::Background(), config,
                                  [](const std::string&, models::Engine&) { return util::Ok(); });
  if (!opened) return util::Fail(opened.error());
  return helper;
}

util::Status Helper::ensureFoldersExists() {
  log::Info("Checking directory: {}", workDir_);
  auto made = util::MakeDirs(workDir_, 0700);
  if (!made)
    return util::Fail(util::Error::Wrap("failed to create helper directory", made.error()));
  // An existing folder may be another user's, or have been opened to others.
  return util::EnsurePrivateFolder(workDir_);
}

void Helper::Start(const shell::ShellContextPtr& ctx) {
  {
    std::lock_guard lock(lifeMu_);
    if (started_ || stopped_) return;
    started_ = true;
    starting_ = true;
    isRunning_.store(1);
  }
  start(ctx);
  std::lock_guard lock(lifeMu_);
  starting_ = false;
  lifeCv_.notify_all();
}

void Helper::Stop(const shell::ShellContextPtr&) {
  {
    std::lock_guard lock(lifeMu_);
    if (stopped_) return;
    stopped_ = true;
    // Nothing started, nothing to stop; but a start hook that comes after this (a start-up
    // thread that had not got that far) must not start what nobody would stop.
    if (!started_) return;
  }
  stop();
  isRunning_.store(0);
}

void Helper::Closing() {
  lifetime_->Cancel();
}

void Helper::start(const shell::ShellContextPtr& ctx) {
  {
    std::lock_guard lock(shellMu_);
    shellCtx_ = ctx;
  }
  // A setting of an earlier version that may still hold a key in the clear.
  (void)models::DeleteDesktopConfig("api_key");
  restore();
}

void Helper::stop() {
  const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
  // Whatever waits on the network for the user ends now: the restore and its retry, page
  // calls, a browser sign-in, the keep-alive.
  lifetime_->Cancel();
  replacePendingLogin(nullptr);

  std::vector<std::shared_ptr<Tunnel>> runners;
  {
    std::lock_guard lock(tunnelsLock_);
    acceptingTunnels_ = false;
    for (auto& [id, entry] : tunnels_) {
      activity_->Unwatch(id, entry.runner->Stats());
      entry.runner->Stop();
      runners.push_back(entry.runner);
    }
    runners.insert(runners.end(), retired_.begin(), retired_.end());
    retired_.clear();
  }
  deliverEvents();
  {
    std::lock_guard lock(authLock_);
    if (stopKeepAlive_) stopKeepAlive_->Cancel();
  }

  std::size_t late = 0;
  {
    std::unique_lock lock(lifeMu_);
    if (!lifeCv_.wait_until(lock, deadline, [this] { return !starting_; })) {
      log::Warn("The start-up did not end in time");
      ++late;
    }
  }
  // Runners store their last state as their loops end: the database stays open until
  // they have, or until the deadline.
  for (const auto& runner : runners) {
    if (!runner->WaitLoop(deadline)) {
      log::Warn("Tunnel {} did not stop in time", runner->ID());
      ++late;
    }
  }
  for (const auto& name : tasks_.Close(deadline)) {
    log::Warn("{} did not end in time", name);
    ++late;
  }
  stragglers_.store(late);
  models::Close();
}

void Helper::spawn(std::string name, std::function<void()> task) {
  if (!tasks_.Spawn(std::move(name), std::move(task)))
    log::Debug("The application is shutting down, background task not started");
}

shell::ShellContextPtr Helper::ShellCtx() const {
  std::lock_guard lock(shellMu_);
  return shellCtx_;
}

void Helper::SetEventEmitter(EventEmitter emitter) {
  std::lock_guard lock(shellMu_);
  eventEmitter_ = std::move(emitter);
}

void Helper::AddEventObserver(EventObserver observer) {
  std::lock_guard lock(shellMu_);
  observers_.push_back(std::move(observer));
}

void Helper::tunnelsEdited() {
  std::vector<EventObserver> observers;
  {
    std::lock_guard lock(shellMu_);
    if (!shellCtx_) return;
    observers = observers_;
  }
  for (const auto& observer : observers)
    observer(std::string(events::kTunnelsEdited), EmptyPayload());
}

void Helper::emit(std::string_view name, const nlohmann::json& payload) {
  queueEvent(name, payload);
  deliverEvents();
}

void Helper::queueEvent(std::string_view name, const nlohmann::json& payload) {
  events_.Queue(std::string(name), payload);
}

void Helper::deliverEvents() {
  events_.Flush();
}

void Helper::deliver(const std::string& name, const nlohmann::json& payload) {
  shell::ShellContextPtr ctx;
  EventEmitter emitter;
  std::vector<EventObserver> observers;
  {
    std::lock_guard lock(shellMu_);
    ctx = shellCtx_;
    emitter = eventEmitter_;
    observers = observers_;
  }
  if (!ctx) return;
  std::vector<nlohmann::json> values{payload};
  // The notice goes first, so whoever sees the event may count on its notice.
  auto notice = NoticeFor(name, payload, [](std::int64_t id) {
    auto record = models::GetTunnelByID(id);
    return record ? record->Name : std::string();
  });
  if (notice) ctx->Notify(*notice);
  if (emitter) {
    emitter(ctx, name, values);
  } else {
    ctx->EmitEvent(name, values);
  }
  for (const auto& observer : observers) observer(name, payload);
}

}  // namespace vorn::app
