#include "shell/main_loop_jobs.h"

#include <glib.h>

namespace vorn::shell {
namespace {

struct Posted {
  std::shared_ptr<MainLoopJobs> owner;
  std::function<void()> job;
};

}  // namespace

std::shared_ptr<MainLoopJobs> MainLoopJobs::Create() {
  return std::shared_ptr<MainLoopJobs>(new MainLoopJobs());
}

void MainLoopJobs::Post(std::function<void()> job) {
  if (ended_.load()) return;
  // An attached source runs only from the loop that iterates its context, unlike
  // g_main_context_invoke, which runs the job on the caller's thread whenever no thread
  // owns the context (before the loop starts and after it returns).
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &MainLoopJobs::Run, new Posted{shared_from_this(), std::move(job)},
                        [](gpointer data) { delete static_cast<Posted*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void MainLoopJobs::End() {
  ended_.store(true);
}

int MainLoopJobs::Run(void* data) {
  auto* posted = static_cast<Posted*>(data);
  // Posted before End but reached only afterwards, by whatever still iterates the
  // context while the window is taken down.
  if (!posted->owner->ended_.load()) posted->job();
  return G_SOURCE_REMOVE;
}

}  // namespace vorn::shell
