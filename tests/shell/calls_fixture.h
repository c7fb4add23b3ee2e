#pragma once

// Page calls for the dispatcher's tests: a gate that holds a bound method as a dead
// connection would, and calls whose answers can be awaited.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/call_dispatcher.h"

namespace vorn::shell::fixture {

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

inline json Call(const std::string& object, const std::string& method) {
  return {{"token", "token"}, {"object", object}, {"method", method}, {"args", json::array()}};
}

inline std::future<util::Result<json>> Submit(CallDispatcher& calls, json message) {
  auto promise = std::make_shared<std::promise<util::Result<json>>>();
  auto future = promise->get_future();
  calls.Submit(std::move(message),
               [promise](util::Result<json> result) { promise->set_value(std::move(result)); });
  return future;
}

inline bool Answered(std::future<util::Result<json>>& f) {
  return f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

}  // namespace vorn::shell::fixture
