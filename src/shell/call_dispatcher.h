#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "shell/bridge.h"
#include "shell/worker_pool.h"
#include "util/error.h"

namespace vorn::shell {

// "the application is closing": the answer to a call that came or waited in the queue
// after the program began to end.
const util::Error& ErrClosing();

// Runs the page's calls off the window's thread in two lanes. Methods that may wait on
// the network (sign-in and sign-out, update check, diagnostics) get a lane of
// their own, so however many of them hang on a dead connection, a quick call such as
// listing the tunnels still finds a free worker and answers at once.
class CallDispatcher {
 public:
  struct Lanes {
    std::size_t quick = 4;
    // Enough that one slow call seldom waits for another; the threads start only when
    // needed.
    std::size_t network = 16;
  };
  // Gets the call's result on the worker that ran it, or ErrClosing on the thread that
  // closed the dispatcher (or submitted after that).
  using Done = std::function<void(util::Result<nlohmann::ordered_json>)>;

  // The calls hold `bridge` themselves: one still running when the dispatcher is
  // destroyed keeps what it calls.
  CallDispatcher(std::shared_ptr<const Bridge> bridge, Lanes lanes);

  // `message` is the page's message as parsed; a discarded value (text that was not
  // JSON) is answered as malformed.
  void Submit(nlohmann::json message, Done done);
  // Runs `job` in the quick lane like a call of the page (the status icon's menu acts
  // through it), unless the dispatcher is closed by then: it is dropped unrun.
  void Run(std::function<void()> job);
  // Answers the queued calls and every later one with ErrClosing; calls already running
  // go on.
  void Close();
  // Waits for the running calls until `deadline`; true when none is left.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<const Bridge> bridge_;
  WorkerPool quick_;
  WorkerPool network_;
};

}  // namespace vorn::shell
