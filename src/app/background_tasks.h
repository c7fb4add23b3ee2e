#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vorn::app {

// The core's own background threads (the session's keep-alive, a browser sign-in's wait,
// the end of an expired sign-in): each is started here and waited for here, so none
// outlives the program's stop hook. Every task must end soon once the context it was
// given ends; that is the caller's part.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs `task` on a thread of its own; false (and nothing runs) once Close was called.
  bool Spawn(std::string name, std::function<void()> task);

  // No task starts any more; waits until `deadline` for those that run. Returns the names
  // of those still running then.
  std::list<std::string> Close(std::chrono::steady_clock::time_point deadline);

  // Running tasks, for tests.
  std::size_t Running() const;

 private:
  struct Task {
    std::string name;
    std::thread thread;
    bool finished = false;
  };
  // Shared with the threads: a task that ends the owner (by dropping its last reference)
  // still finds this.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::list<std::shared_ptr<Task>> tasks;
    bool closed = false;
  };
  // Joins the tasks that have finished; under the state's lock.
  static void reapLocked(State& state);

  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vorn::app
