#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace vorn::shell {

// Runs jobs on the thread that runs the default GLib main loop (GTK's main thread),
// whatever thread posts them. A job is never run inline: before the loop starts it waits
// in the loop's queue, and once `End` is called it is dropped.
//
// A dropped job is destroyed on whichever thread drops it, without running: what it holds
// for GTK or WebKit (a reply to the page, say) is not released and leaks, which is only
// ever the case while the program ends.
class MainLoopJobs : public std::enable_shared_from_this<MainLoopJobs> {
 public:
  static std::shared_ptr<MainLoopJobs> Create();

  void Post(std::function<void()> job);
  // The loop has ended or is about to: jobs not run yet and those posted later are
  // dropped. Call it on the loop's thread, so no job is running at that moment.
  void End();

 private:
  MainLoopJobs() = default;
  static int Run(void* data);

  std::atomic<bool> ended_{false};
};

}  // namespace vorn::shell
