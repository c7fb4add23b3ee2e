#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "shell/call_dispatcher.h"
#include "shell/calls_fixture.h"

namespace vorn::shell {
namespace {

using fixture::Answered;
using fixture::Call;
using fixture::Gate;
using fixture::Submit;
using nlohmann::json;

TEST(CallDispatcherTest, QuickCallsAnswerWhileEverySlowWorkerHangs) {
  Gate gate;
  BoundObject vorn{
      "BindingsVorn", {{"Login", [&](const json&) { return gate.Pass(); }}}, {"Login"}};
  BoundObject tunnel{"BindingsTunnel",
                     {{"ListTunnels",
                       [](const json&) -> util::Result<json> {
                         return json{{"success", true}, {"data", json::array()}};
                       }},
                      {"StartTunnel", [&](const json&) { return gate.Pass(); }}},
                     {"StartTunnel"}};
  auto bridge = std::make_shared<Bridge>(std::vector<BoundObject>{vorn, tunnel}, "token");
  const CallDispatcher::Lanes lanes{.quick = 2, .network = 3};
  CallDispatcher calls(bridge, lanes);
  // A failed assertion still lets the hung calls go, or the workers would never join.
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{gate};

  // More slow calls than slow workers: some hang, the rest queue behind them.
  std::vector<std::future<util::Result<json>>> slow;
  for (std::size_t i = 0; i < lanes.network + 2; ++i)
    slow.push_back(Submit(
        calls, Call(i % 2 ? "BindingsVorn" : "BindingsTunnel", i % 2 ? "Login" : "StartTunnel")));
  ASSERT_TRUE(gate.WaitInside(static_cast<int>(lanes.network))) << "slow calls found no workers";

  // Twice as many quick calls as quick workers, so a quick lane taken by slow calls could
  // not hide behind a lucky free thread.
  for (std::size_t i = 0; i < 2 * lanes.quick; ++i) {
    auto list = Submit(calls, Call("BindingsTunnel", "ListTunnels"));
    ASSERT_TRUE(Answered(list)) << "ListTunnels waited for the slow calls";
    auto result = list.get();
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(*result, (json{{"success", true}, {"data", json::array()}}));
  }
  EXPECT_EQ(gate.Inside(), static_cast<int>(lanes.network)) << "slow calls ran on quick workers";

  gate.Open();
  for (auto& f : slow) {
    ASSERT_TRUE(Answered(f)) << "a queued slow call was lost";
    auto result = f.get();
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(*result, json({{"success", true}}));
  }
  EXPECT_EQ(gate.Inside(), static_cast<int>(lanes.network + 2));
}

TEST(CallDispatcherTest, AnswersMessagesTheBridgeCannotTake) {
  CallDispatcher calls(std::make_shared<Bridge>(std::vector<BoundObject>{}, "token"), {});
  struct Case {
    json message;
    std::string error;
  };
  const Case cases[] = {
      {json(json::value_t::discarded), "bridge: malformed message"},
      {{{"token", "other"}, {"object", "BindingsVorn"}, {"method", "Login"}},
       "bridge: call refused"},
      {Call("BindingsVorn", "Login"), "bridge: unknown object BindingsVorn"},
  };
  for (const auto& c : cases) {
    auto f = Submit(calls, c.message);
    ASSERT_TRUE(Answered(f)) << c.error;
    auto result = f.get();
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().Text(), c.error);
  }
}

// The end of the program: a call already running is let finish, one waiting behind it and
// every later one are answered at once, so no answer hangs on a worker that may never
// come free.
TEST(CallDispatcherTest, ClosingAnswersWaitingAndLaterCallsAndLetsRunningOnesFinish) {
  Gate gate;
  BoundObject vorn{"BindingsVorn",
                   {{"Login", [&](const json&) { return gate.Pass(); }},
                    {"Version",
                     [](const json&) -> util::Result<json> {
                       return json{{"success", true}};
                     }}},
                   {"Login"}};
  CallDispatcher calls(std::make_shared<Bridge>(std::vector<BoundObject>{vorn}, "token"),
                       {.quick = 1, .network = 1});
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{gate};

  auto running = Submit(calls, Call("BindingsVorn", "Login"));
  ASSERT_TRUE(gate.WaitInside(1));
  auto waiting = Submit(calls, Call("BindingsVorn", "Login"));
  calls.Close();
  auto later = Submit(calls, Call("BindingsVorn", "Version"));

  for (auto* f : {&waiting, &later}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "not answered by the time Close or Submit returned";
    auto result = f->get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(util::Is(result.error(), ErrClosing())) << result.error().Text();
    EXPECT_EQ(result.error().Text(), "the application is closing");
  }
  // The running call is still held: the wait must say so rather than claim an idle pool.
  EXPECT_FALSE(calls.WaitIdle(std::chrono::steady_clock::now()));
  EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  gate.Open();
  EXPECT_TRUE(calls.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result, json({{"success", true}}));
  EXPECT_EQ(gate.Inside(), 1) << "the waiting call ran after Close";
}

// The status icon's menu acts through the quick lane on the page's terms: its job waits
// for a free worker, counts for the end's wait while it runs, and is dropped unrun once
// the end began.
TEST(CallDispatcherTest, MenuJobsRunLikeCallsAndAreDroppedOnceClosed) {
  Gate gate;
  CallDispatcher calls(std::make_shared<Bridge>(std::vector<BoundObject>{}, "token"),
                       {.quick = 1, .network = 1});
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{gate};
  std::atomic<int> ran{0};

  calls.Run([&] {
    (void)gate.Pass();
    ++ran;
  });
  ASSERT_TRUE(gate.WaitInside(1));
  calls.Run([&] { ++ran; });  // behind the running one
  calls.Close();
  calls.Run([&] { ++ran; });
  EXPECT_FALSE(calls.WaitIdle(std::chrono::steady_clock::now()));

  gate.Open();
  EXPECT_TRUE(calls.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_EQ(ran.load(), 1);
}

// A call that ignores its cancellation must not keep the program from ending: the
// dispatcher goes without waiting for it, and the call still finishes on what it holds.
TEST(CallDispatcherTest, ACallStillRunningOutlivesTheDispatcher) {
  auto gate = std::make_shared<Gate>();
  const std::string method = "Login";
  BoundObject vorn{"BindingsVorn",
                   {{method,
                     [gate, method](const json&) -> util::Result<json> {
                       auto passed = gate->Pass();
                       // Reads the method's own captures after the wait: freed with the
                       // bridge, the sanitizer builds would say so.
                       return json{{"success", passed.has_value()}, {"data", method}};
                     }}},
                   {method}};
  auto calls = std::make_unique<CallDispatcher>(
      std::make_shared<Bridge>(std::vector<BoundObject>{vorn}, "token"), CallDispatcher::Lanes{});
  vorn = {};
  auto running = Submit(*calls, Call("BindingsVorn", method));
  ASSERT_TRUE(gate->WaitInside(1));
  calls->Close();
  calls.reset();  // hangs here if the dispatcher waited for the call

  gate->Open();
  ASSERT_TRUE(Answered(running));
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result, json({{"success", true}, {"data", "Login"}}));
}

}  // namespace
}  // namespace vorn::shell
