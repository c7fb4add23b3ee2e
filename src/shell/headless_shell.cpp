#include <pthread.h>

#include <csignal>

#include "shell/shell.h"
#include "util/log.h"

namespace vorn::shell {
namespace {

class HeadlessContext : public ShellContext {
 public:
  void EmitEvent(const std::string& name, const std::vector<nlohmann::json>& payload) override {
    nlohmann::json list = payload;
    log::WithField("event", name).Debug("Event {}", list.dump());
  }
  void OpenURL(const std::string& url) override { log::Info("Open in a browser: {}", url); }
};

class HeadlessShell : public WindowShell {
 public:
  util::Status Run(const Options& options) override {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto context = std::make_shared<HeadlessContext>();
    if (options.onStartup) options.onStartup(context);
    int received = 0;
    sigwait(&signals, &received);
    if (options.onShutdown) options.onShutdown(context);
    return util::Ok();
  }
};

}  // namespace

std::unique_ptr<WindowShell> NewHeadlessShell() {
  return std::make_unique<HeadlessShell>();
}

}  // namespace vorn::shell
