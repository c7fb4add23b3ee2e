#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "shell/call_dispatcher.h"

namespace vorn::shell {
namespace {

using nlohmann::json;

// Holds every call to a slow method until the test opens it, as a sign-in would hang on a
// dead connection.
class Gate {
 public:
  util::Result<json> Pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    return json{{"success", true}};
  }
  // False when `count` calls did not arrive; a guard against hanging, not a timing check.
  bool WaitInside(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return inside_ >= count; });
  }
  int Inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

json Call(const std::string& object, const std::string& method) {
  return {{"token", "token"}, {"object", object}, {"method", method}, {"args", json::array()}};
}

std::future<util::Result<json>> Submit(CallDispatcher& calls, json message) {
  auto promise = std::make_shared<std::promise<util::Result<json>>>();
  auto future = promise->get_future();
  calls.Submit(std::move(message),
               [promise](util::Result<json> result) { promise->set_value(std::move(result)); });
  return future;
}

bool Answered(std::future<util::Result<json>>& f) {
  return f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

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
  Bridge bridge({vorn, tunnel}, "token");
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
  Bridge bridge({}, "token");
  CallDispatcher calls(bridge, {});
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

}  // namespace
}  // namespace vorn::shell
