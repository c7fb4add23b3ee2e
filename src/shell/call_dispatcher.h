#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>

#include "shell/bridge.h"
#include "shell/worker_pool.h"
#include "util/error.h"

namespace vorn::shell {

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
  // Gets the call's result on the worker that ran it.
  using Done = std::function<void(util::Result<nlohmann::json>)>;

  CallDispatcher(const Bridge& bridge, Lanes lanes);

  // `message` is the page's message as parsed; a discarded value (text that was not
  // JSON) is answered as malformed.
  void Submit(nlohmann::json message, Done done);
  // Waits for the calls already submitted; later ones are dropped.
  void Stop();

 private:
  const Bridge& bridge_;
  WorkerPool quick_;
  WorkerPool network_;
};

}  // namespace vorn::shell
