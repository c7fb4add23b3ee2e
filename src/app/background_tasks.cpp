#include "app/background_tasks.h"

#include "util/thread_end.h"

namespace vorn::app {

BackgroundTasks::~BackgroundTasks() {
  std::list<std::shared_ptr<Task>> left;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    left.swap(state_->tasks);
  }
  // The owner ends after its stop hook, which waited for every task; a task still here
  // dropped the owner's last reference and so runs this on its own thread: it is let go,
  // and touches nothing but the shared state on its way out.
  for (auto& task : left) util::JoinUnlessSelf(std::move(task->thread));
}

bool BackgroundTasks::Spawn(std::string name, std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return false;
  reapLocked(*state_);
  auto entry = std::make_shared<Task>();
  entry->name = std::move(name);
  entry->thread = std::thread(
      [state = state_, weak = std::weak_ptr<Task>(entry), task = std::move(task)]() mutable {
        {
          // What the task holds goes before it counts as finished, so that a reaper that
          // joins it under the lock never waits on a destructor that needs the lock.
          auto run = std::move(task);
          run();
        }
        std::lock_guard done(state->mu);
        if (auto self = weak.lock()) self->finished = true;
        state->cv.notify_all();
      });
  state_->tasks.push_back(std::move(entry));
  return true;
}

std::list<std::string> BackgroundTasks::Close(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  state_->cv.wait_until(lock, deadline, [this] {
    for (const auto& task : state_->tasks)
      if (!task->finished) return false;
    return true;
  });
  reapLocked(*state_);
  std::list<std::string> left;
  for (const auto& task : state_->tasks) left.push_back(task->name);
  return left;
}

std::size_t BackgroundTasks::Running() const {
  std::lock_guard lock(state_->mu);
  std::size_t running = 0;
  for (const auto& task : state_->tasks) running += task->finished ? 0 : 1;
  return running;
}

void BackgroundTasks::reapLocked(State& state) {
  for (auto it = state.tasks.begin(); it != state.tasks.end();) {
    if ((*it)->finished) {
      // Finished: its thread has nothing left to do but return.
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = state.tasks.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vorn::app
