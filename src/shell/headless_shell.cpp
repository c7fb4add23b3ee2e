#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include "shell/exit_sequence.h"
#include "shell/shell.h"
#include "util/log.h"

namespace vorn::shell {
namespace {

// The thread that blocked the exit signals and waits for them.
std::atomic<pthread_t> waiter;

void PassToWaiter(int sig) {
  pthread_kill(waiter.load(), sig);
}

sigset_t ExitSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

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
    // Already blocked when the entry point did its part; harmless again.
    BlockExitSignals();
    const sigset_t signals = ExitSignals();

    auto context = std::make_shared<HeadlessContext>();
    // The start hook may wait on the service for a while; a signal meanwhile ends the
    // program at once, the stop hook cancelling what the start hook waits on.
    std::thread startup;
    if (options.onStartup) startup = std::thread([&] { options.onStartup(context); });
    int received = 0;
    sigwait(&signals, &received);
    log::Info("Received SIG{}", sigabbrev_np(received));
    RunExitSequence(options, nullptr, context, startup);
    return util::Ok();
  }
};

}  // namespace

void BlockExitSignals() {
  const sigset_t signals = ExitSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A thread a library starts as it loads, before main (JavaScriptCore has one), keeps
  // the signals unblocked, and the kernel hands a signal to such a thread when the others
  // block it. There it is passed on to the waiting thread instead of ending the program.
  waiter.store(pthread_self());
  struct sigaction action {};
  action.sa_handler = &PassToWaiter;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) sigaction(sig, &action, nullptr);
}

std::unique_ptr<WindowShell> NewHeadlessShell() {
  return std::make_unique<HeadlessShell>();
}

}  // namespace vorn::shell
