#pragma once

#include <thread>

namespace vorn::util {

// Waits for `thread` to end, unless it is the calling thread: a thread that holds the
// last reference to its owner may end the owner itself, and then it is let go instead.
// Such a thread is past everything its owner gave it; the owner's code must let it do
// nothing more than return from there (no logging, no use of anything the program
// ends), because nobody waits for it any more.
inline void JoinUnlessSelf(std::thread thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself; the object that ends here was its owner.
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace vorn::util
