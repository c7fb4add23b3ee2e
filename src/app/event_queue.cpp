/*
 * Hands queued events to deliver_ one at a time, with the mutex released around each call.
 */
#include "app/event_queue.h"

namespace vorn::app {

void EventQueue::Queue(std::string name, nlohmann::json payload) {
  std::lock_guard lock(mu_);
  queued_.emplace_back(std::move(name), std::move(payload));
}

void EventQueue::Flush() {
  std::unique_lock lock(mu_);
  if (delivering_) return;
  delivering_ = true;
  while (!queued_.empty()) {
    auto event = std::move(queued_.front());
    // Removed before delivery, so an event whose delivery throws is not sent again.
    queued_.pop_front();
    lock.unlock();
    try {
      deliver_(event.first, event.second);
    } catch (...) {
      // The events behind it go out with the next Flush.
      lock.lock();
      // Left true, this would turn every later Flush away.
      delivering_ = false;
      throw;
    }
    lock.lock();
  }
  delivering_ = false;
}

}  // namespace vorn::app
