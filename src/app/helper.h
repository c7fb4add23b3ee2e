#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "util/cache.h"
#include "util/error.h"
#include "util/host_info.h"

namespace vorn::app {

class TunnelRunner;

// Delivers an event instead of the window shell (tests, other front ends).
using EventEmitter = std::function<void(const shell::ShellContextPtr&, const std::string& name,
                                        const std::vector<nlohmann::json>& payload)>;

// The program's central object: configuration folder, state database, host
// information, the tunnel runners, the window's context and the shared cache.
class Helper {
 public:
  // Finds the configuration folder, creates it, reads the host information and opens
  // the state database.
  static util::Result<std::shared_ptr<Helper>> NewHelper();

  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The window's start and stop hooks; each does its work once per transition.
  void Start(const shell::ShellContextPtr& ctx);
  void Stop(const shell::ShellContextPtr& ctx);

  // Sends an event to the page; dropped until the start hook has run.
  void emit(const std::string& name, const nlohmann::json& payload);

  void SetEventEmitter(EventEmitter emitter);

  const std::string& WorkDir() const { return workDir_; }
  const std::string& StateFile() const { return stateFile_; }
  const util::HostInfo& HostInfo() const { return hostInfo_; }
  util::TtlCache<nlohmann::json>& Cache() { return cache_; }
  bool IsRunning() const { return isRunning_.load() == 1; }
  shell::ShellContextPtr ShellCtx() const;

 private:
  Helper(std::string workDir, util::HostInfo hostInfo);

  util::Status ensureFoldersExists();
  void start(const shell::ShellContextPtr& ctx);
  void stop();

  std::string workDir_;
  std::string stateFile_;
  util::HostInfo hostInfo_;

  std::mutex tunnelsLock_;
  std::map<std::int64_t, std::shared_ptr<TunnelRunner>> tunnels_;

  std::atomic<std::int32_t> isRunning_{0};

  mutable std::mutex shellMu_;
  shell::ShellContextPtr shellCtx_;
  EventEmitter eventEmitter_;

  util::TtlCache<nlohmann::json> cache_;
};

}  // namespace vorn::app
