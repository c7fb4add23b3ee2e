#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::shell {

// Runs jobs on at most `maxThreads` threads, started only when a job finds no idle one,
// so a lane sized for the worst case costs nothing while it is quiet.
//
// Ending is split so that an owner can bound its wait: `Close` refuses new jobs and drops
// the queued ones, `WaitIdle` waits for the running ones until a deadline.
class WorkerPool {
 public:
  // Told whether it runs (true) or was dropped before it started (false), so a dropped
  // job can still answer whoever waits on it.
  using Job = std::function<void(bool run)>;

  explicit WorkerPool(std::size_t maxThreads);
  // Closes, then joins the threads if no job runs any more. A job still running is left
  // to end on its own: its thread keeps the pool's state alive and exits after the job,
  // so nothing it touches here is freed under it. What the job itself uses must be held
  // by the job (not borrowed from the pool's owner).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; after `Close` it is dropped at once, on the calling thread.
  void Post(Job job);
  // Refuses new jobs and drops the queued ones, on the calling thread; running jobs go
  // on. Idempotent.
  void Close();
  // Waits until no job runs or `deadline` passes; true when none runs.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable wake;  // a job was queued, or the pool closed
    std::condition_variable idle;  // a job ended
    std::deque<Job> jobs;
    std::size_t waiting = 0;  // threads waiting for a job
    std::size_t running = 0;  // jobs being run
    bool closed = false;
  };
  static void Loop(const std::shared_ptr<State>& state);

  const std::size_t maxThreads_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::thread> threads_;  // guarded by state_->mu
};

}  // namespace vorn::shell
