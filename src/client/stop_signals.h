#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "util/error.h"

namespace vorn::client {

// SIGINT and SIGTERM of a terminal program, taken on a thread of its own. The first one
// calls `onStop` and asks for an orderly stop; a second one, while the program still
// runs, quits at once with status 128 + its number.
//
// Start it before any other thread: it blocks both signals in the calling thread, and
// the threads started later inherit that, so no other thread takes them. Destroying it
// ends its thread; the signals stay blocked, so one that comes during the last steps of
// the exit no longer counts.
class StopSignals {
 public:
  static util::Result<std::unique_ptr<StopSignals>> Start(std::function<void()> onStop);

  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  StopSignals(int signalFd, int wakeFd, std::function<void()> onStop);
  void Run();

  const int signalFd_;
  const int wakeFd_;  // readable once the thread is to end
  const std::function<void()> onStop_;
  std::thread thread_;
};

}  // namespace vorn::client
