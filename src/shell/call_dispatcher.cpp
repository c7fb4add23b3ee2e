#include "shell/call_dispatcher.h"

namespace vorn::shell {

CallDispatcher::CallDispatcher(const Bridge& bridge, Lanes lanes)
    : bridge_(bridge), quick_(lanes.quick), network_(lanes.network) {}

void CallDispatcher::Submit(nlohmann::json message, Done done) {
  WorkerPool& lane = bridge_.WaitsOnNetwork(message) ? network_ : quick_;
  lane.Post([this, message = std::move(message), done = std::move(done)] {
    if (message.is_discarded()) {
      done(util::Fail("bridge: malformed message"));
      return;
    }
    done(bridge_.Dispatch(message));
  });
}

void CallDispatcher::Stop() {
  quick_.Stop();
  network_.Stop();
}

}  // namespace vorn::shell
