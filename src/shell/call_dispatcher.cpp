/*
 * Posts each page call to one of two worker pools, so that slow network calls do not hold up quick
 * ones, and answers through the call's callback.
 */
#include "shell/call_dispatcher.h"

namespace vorn::shell {

const util::Error& ErrClosing() {
  static const util::Error err = util::Error::Sentinel("the application is closing");
  return err;
}

CallDispatcher::CallDispatcher(std::shared_ptr<const Bridge> bridge, Lanes lanes)
    : bridge_(std::move(bridge)), quick_(lanes.quick), network_(lanes.network) {}

void CallDispatcher::Submit(nlohmann::json message, Done done) {
  WorkerPool& lane = bridge_->WaitsOnNetwork(message) ? network_ : quick_;
  // The job shares ownership of the bridge, so it can still run after the dispatcher lets go of
  // it.
  lane.Post([bridge = bridge_, message = std::move(message), done = std::move(done)](bool run) {
    if (!run) {
      done(util::Fail(ErrClosing()));
    } else if (message.is_discarded()) {
      done(util::Fail("bridge: malformed message"));
    } else {
      done(bridge->Dispatch(message));
    }
  });
}

void CallDispatcher::Run(std::function<void()> job) {
  quick_.Post([job = std::move(job)](bool run) {
    // A job dropped at closing ends silently, unlike a submitted call, which is answered with
    // ErrClosing.
    if (run) job();
  });
}

void CallDispatcher::Close() {
  quick_.Close();
  network_.Close();
}

bool CallDispatcher::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  // Both lanes against the one deadline.
  bool quick = quick_.WaitIdle(deadline);
  // The network wait stands first so that a false `quick` cannot short-circuit it.
  return network_.WaitIdle(deadline) && quick;
}

}  // namespace vorn::shell
