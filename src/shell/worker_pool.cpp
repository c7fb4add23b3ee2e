#include "shell/worker_pool.h"

namespace vorn::shell {

WorkerPool::WorkerPool(std::size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() {
  Close();
  std::vector<std::thread> threads;
  bool busy = false;
  {
    std::lock_guard lock(state_->mu);
    threads.swap(threads_);
    busy = state_->running > 0;
  }
  for (auto& t : threads) {
    // Waiting for a job that ignores its cancellation would keep the program alive with
    // no window; the thread holds the state it needs and ends after its job.
    if (busy) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void WorkerPool::Post(Job job) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->closed) {
      state_->jobs.push_back(std::move(job));
      // Waiting threads may not have woken for the jobs already queued, so compare with
      // the queue, not with zero.
      if (state_->jobs.size() > state_->waiting && threads_.size() < maxThreads_)
        threads_.emplace_back([state = state_] { Loop(state); });
      state_->wake.notify_one();
      return;
    }
  }
  job(false);
}

void WorkerPool::Close() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    dropped.swap(state_->jobs);
  }
  state_->wake.notify_all();
  for (auto& job : dropped) job(false);
}

bool WorkerPool::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_until(lock, deadline,
                                 [&] { return state_->running == 0 && state_->jobs.empty(); });
}

void WorkerPool::Loop(const std::shared_ptr<State>& state) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(state->mu);
      ++state->waiting;
      state->wake.wait(lock, [&] { return state->closed || !state->jobs.empty(); });
      --state->waiting;
      if (state->jobs.empty()) return;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
      ++state->running;
    }
    job(true);
    // Whatever the job captured goes before the pool is told it is idle.
    job = nullptr;
    {
      std::lock_guard lock(state->mu);
      --state->running;
    }
    state->idle.notify_all();
  }
}

}  // namespace vorn::shell
