// Jobs for the window's loop, with a plain GLib loop standing in for GTK's (no display).
#include <glib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/main_loop_jobs.h"

namespace vorn::shell {
namespace {

// Which jobs ran, and on which thread.
struct Ran {
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> jobs;
  std::function<void()> Job(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu);
      jobs.emplace_back(name, std::this_thread::get_id());
    };
  }
  std::vector<std::pair<std::string, std::thread::id>> All() {
    std::lock_guard lock(mu);
    return jobs;
  }
};

void RunLoopUntilQuit(const std::shared_ptr<MainLoopJobs>& jobs) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  jobs->Post([loop] { g_main_loop_quit(loop); });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// A worker posting before the loop runs (as the start hook may) must not run the job
// itself: it would touch the window from the wrong thread.
TEST(MainLoopJobsTest, JobsPostedFromAWorkerRunOnTheLoopsThreadInOrder) {
  auto jobs = MainLoopJobs::Create();
  Ran ran;
  std::thread worker([&] {
    for (const char* name : {"a", "b", "c"}) jobs->Post(ran.Job(name));
  });
  worker.join();
  EXPECT_TRUE(ran.All().empty()) << "a job ran on the worker that posted it";

  RunLoopUntilQuit(jobs);
  const auto self = std::this_thread::get_id();
  using Seen = std::vector<std::pair<std::string, std::thread::id>>;
  EXPECT_EQ(ran.All(), (Seen{{"a", self}, {"b", self}, {"c", self}}));
}

// After the loop has ended, whatever still iterates the context while the window is
// taken down must not run jobs meant for a window that is gone.
TEST(MainLoopJobsTest, JobsPendingOrPostedAfterTheEndNeverRun) {
  auto jobs = MainLoopJobs::Create();
  Ran ran;
  jobs->Post(ran.Job("pending"));
  jobs->End();
  std::thread worker([&] { jobs->Post(ran.Job("late")); });
  worker.join();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(ran.All().empty());
}

}  // namespace
}  // namespace vorn::shell
