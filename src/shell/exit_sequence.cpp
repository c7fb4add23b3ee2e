/*
 * Refuses new and queued page calls before running the closing hooks, then joins the start thread
 * and gives running calls a bounded wait.
 */
#include "shell/exit_sequence.h"

#include "util/log.h"

namespace vorn::shell {

// The hooks and the join have no time limit, so the window's loop must not be the caller.
void RunExitSequence(const Options& options, CallDispatcher* calls, const ShellContextPtr& context,
                     std::thread& startup) {
  log::Info("Closing");
  if (calls != nullptr) calls->Close();
  if (options.onClosing) options.onClosing();
  if (options.onShutdown) options.onShutdown(context);
  if (startup.joinable()) startup.join();
  if (calls != nullptr && !calls->WaitIdle(std::chrono::steady_clock::now() + kCallsInFlightWait))
    log::Warn("Page calls still running at exit are left to end on their own");
  // Reached even when calls outlast the wait; the caller can then quit its loop.
  log::Info("Closed");
}

}  // namespace vorn::shell
