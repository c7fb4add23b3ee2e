#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/calls_fixture.h"
#include "shell/exit_sequence.h"

namespace vorn::shell {
namespace {

using fixture::Answered;
using fixture::Call;
using fixture::Gate;
using fixture::Submit;
using nlohmann::json;

class SilentContext : public ShellContext {
 public:
  void EmitEvent(const std::string&, const std::vector<json>&) override {}
  void OpenURL(const std::string&) override {}
};

// What the hooks saw, in the order they saw it.
class Steps {
 public:
  void Add(std::string step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
    cv_.notify_all();
  }
  // False when `step` never came; a guard against hanging.
  bool WaitFor(const std::string& step) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::find(steps_.begin(), steps_.end(), step) != steps_.end();
    });
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> steps_;
};

struct Program {
  Gate gate;
  Steps steps;
  std::shared_ptr<Bridge> bridge;
  std::unique_ptr<CallDispatcher> calls;
  Options options;

  Program() {
    BoundObject vorn{
        "BindingsVorn", {{"Login", [this](const json&) { return gate.Pass(); }}}, {"Login"}};
    bridge = std::make_shared<Bridge>(std::vector<BoundObject>{vorn}, "token");
    calls =
        std::make_unique<CallDispatcher>(bridge, CallDispatcher::Lanes{.quick = 1, .network = 1});
  }
  ~Program() { gate.Open(); }
};

// A sign-in in flight, one queued behind it and a start hook still waiting on the
// service when the user closes the window.
TEST(ExitSequenceTest, StopsTakingCallsThenCancelsThenStopsTheCoreThenJoinsTheStart) {
  Program program;
  auto running = Submit(*program.calls, Call("BindingsVorn", "Login"));
  ASSERT_TRUE(program.gate.WaitInside(1));
  auto queued = Submit(*program.calls, Call("BindingsVorn", "Login"));

  program.options.onClosing = [&] {
    // The queue is closed before the core cancels anything: nothing queued can start
    // after the cancel and wait on a service nobody stops any more.
    program.steps.Add(queued.wait_for(std::chrono::seconds(0)) == std::future_status::ready
                          ? "closing after the queue was answered"
                          : "closing with calls still queued");
    program.gate.Open();
  };
  program.options.onShutdown = [&](ShellContextPtr) { program.steps.Add("shutdown"); };
  // The start hook returns only once the stop hook has cancelled what it waits on.
  std::thread startup([&] {
    program.steps.Add(program.steps.WaitFor("shutdown") ? "start ended after shutdown"
                                                        : "start gave up waiting");
  });

  RunExitSequence(program.options, program.calls.get(), std::make_shared<SilentContext>(), startup);

  EXPECT_FALSE(startup.joinable());
  EXPECT_EQ(program.steps.All(),
            (std::vector<std::string>{"closing after the queue was answered", "shutdown",
                                      "start ended after shutdown"}));
  ASSERT_TRUE(Answered(running));
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().Text();
  auto dropped = queued.get();
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(util::Is(dropped.error(), ErrClosing()));
  EXPECT_EQ(program.gate.Inside(), 1);
}

// A call that ignores the cancel gets its bounded wait; the program ends without it.
TEST(ExitSequenceTest, ACallThatIgnoresTheCancelDoesNotHoldTheEnd) {
  Program program;
  auto running = Submit(*program.calls, Call("BindingsVorn", "Login"));
  ASSERT_TRUE(program.gate.WaitInside(1));
  program.options.onShutdown = [&](ShellContextPtr) { program.steps.Add("shutdown"); };
  std::thread none;

  RunExitSequence(program.options, program.calls.get(), std::make_shared<SilentContext>(), none);

  EXPECT_EQ(program.steps.All(), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  program.calls.reset();
  program.gate.Open();
  ASSERT_TRUE(Answered(running));
}

}  // namespace
}  // namespace vorn::shell
