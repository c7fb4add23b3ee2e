#pragma once

#include <thread>

namespace vorn::util {

// Waits for `thread` to end, unless it is the calling thread: a thread that holds the
// last reference to its owner may end the owner itself, and then it is let go instead.
inline void JoinUnlessSelf(std::thread thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace vorn::util
