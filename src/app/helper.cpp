#include "app/helper.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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

namespace vorn::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kCacheExpiry = 30min;
constexpr auto kCachePurgeInterval = 15min;
// How long the stop hook waits for each runner's loop before it closes the database.
constexpr auto kLoopShutdownWait = 10s;

}  // namespace

Helper::Helper(std::string workDir, util::HostInfo hostInfo, ProcessSettings settings)
    : workDir_(std::move(workDir)),
      stateFile_((std::filesystem::path(workDir_) / "state.sql").string()),
      hostInfo_(std::move(hostInfo)),
      settings_(std::move(settings)),
      apiKeys_(apiKeyAccount(settings_.serviceAddr)),
      credentialsLock_(session::credentialsLock(workDir_)),
      cache_(kCacheExpiry, kCachePurgeInterval) {
  activity_ = ActivityMonitor::New(
      [this](const TunnelActivity& figures) { emit(events::kTunnelActivity, figures.ToJson()); });
}

Helper::~Helper() {
  activity_->Stop();
  endRestoreRetry();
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

  if (chmod(helper->stateFile_.c_str(), 0600) != 0) {
    log::Warn("Failed to restrict permissions of {}: {}", helper->stateFile_, std::strerror(errno));
  }
  return helper;
}

util::Status Helper::ensureFoldersExists() {
  log::Info("Checking directory: {}", workDir_);
  auto made = util::MakeDirs(workDir_, 0700);
  if (!made)
    return util::Fail(util::Error::Wrap("failed to create helper directory", made.error()));
  // An existing folder keeps its owner-only mode even if something loosened it.
  chmod(workDir_.c_str(), 0700);
  return util::Ok();
}

void Helper::Start(const shell::ShellContextPtr& ctx) {
  std::int32_t expected = 0;
  if (isRunning_.compare_exchange_strong(expected, 1)) start(ctx);
}

void Helper::Stop(const shell::ShellContextPtr&) {
  std::int32_t expected = 1;
  if (isRunning_.compare_exchange_strong(expected, 0)) stop();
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
  endRestoreRetry();
  replacePendingLogin(nullptr);

  std::vector<std::shared_ptr<Tunnel>> runners;
  {
    std::lock_guard lock(tunnelsLock_);
    acceptingTunnels_ = false;
    for (auto& [id, runner] : tunnels_) {
      activity_->Unwatch(id, runner->Stats());
      runner->Stop();
      runners.push_back(runner);
    }
  }
  // Runners store their last state as their loops end: the database stays open until
  // they have.
  for (const auto& runner : runners) {
    if (!runner->WaitLoop(kLoopShutdownWait))
      log::Warn("Tunnel {} did not stop in time", runner->ID());
  }
  {
    std::lock_guard lock(authLock_);
    if (stopKeepAlive_) stopKeepAlive_->Cancel();
  }
  models::Close();
}

shell::ShellContextPtr Helper::ShellCtx() const {
  std::lock_guard lock(shellMu_);
  return shellCtx_;
}

void Helper::SetEventEmitter(EventEmitter emitter) {
  std::lock_guard lock(shellMu_);
  eventEmitter_ = std::move(emitter);
}

void Helper::emit(std::string_view name, const nlohmann::json& payload) {
  shell::ShellContextPtr ctx;
  EventEmitter emitter;
  {
    std::lock_guard lock(shellMu_);
    ctx = shellCtx_;
    emitter = eventEmitter_;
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
    emitter(ctx, std::string(name), values);
  } else {
    ctx->EmitEvent(std::string(name), values);
  }
}

}  // namespace vorn::app
