#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/error.h"

namespace vorn::shell {

// The one program that works on a configuration folder. It holds the folder's
// "instance.lock" for its whole life and listens on "instance.sock" there, where a
// later launch asks it to show its window. Uniqueness follows the state, not the
// session bus, so programs with other configuration folders run side by side.
class PrimaryInstance {
 public:
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  // `raise` runs on the instance's own thread with the asking launch's start-up id
  // (possibly empty) each time a later launch asks; asks before it is set are answered
  // and dropped, the window being about to appear anyway.
  void OnRaise(std::function<void(const std::string& startupID)> raise);
  // Stops listening and waits for the instance's thread: no raise runs once it has
  // returned, and a later launch no longer finds the socket (it waits for the lock
  // instead). The lock is held until destruction. Idempotent; the destructor stops too.
  void Stop();

 private:
  friend class InstanceClaim;
  PrimaryInstance(int lockFd, int listenFd, std::string socketPath);
  void serve();
  void answer(int conn);

  int lockFd_;
  int listenFd_;
  int wakeFds_[2] = {-1, -1};
  std::string socketPath_;
  std::mutex mu_;
  std::function<void(const std::string&)> raise_;
  std::mutex stopMu_;
  std::thread thread_;
};

class InstanceClaim {
 public:
  enum class Mode {
    // A running program is asked to show its window instead.
    HandOver,
    // A running program is an error: this launch needs a window of its own (automation).
    Exclusive,
    // A running program is left as it is (a start behind the status icon at log-in).
    Quiet,
  };
  // Either this program is the primary one (non-null), or the running one showed its
  // window or was left as it is (null: this launch is done). Fails when another program holds the
  // folder and does not answer, or in Exclusive mode when another program holds it at all. `folder`
  // must exist.
  static util::Result<std::unique_ptr<PrimaryInstance>> Claim(const std::string& folder, Mode mode,
                                                              const std::string& startupID);
};

}  // namespace vorn::shell
