#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace vorn::app {

// Events leave the core in the order they were queued and never while the code that
// queued them holds a lock. Code that decides on an event under a lock queues it there
// (which keeps the order its lock gives) and delivers once it has let go; whichever thread
// delivers first takes everything queued meanwhile. An emitter may therefore answer
// synchronously and call back into the core without meeting a lock it would wait for.
class EventQueue {
 public:
  using Deliver = std::function<void(const std::string& name, const nlohmann::json& payload)>;

  explicit EventQueue(Deliver deliver) : deliver_(std::move(deliver)) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  void Queue(std::string name, nlohmann::json payload);
  // Delivers what is queued, unless another thread is delivering already (it takes this
  // thread's events too). The caller must hold no lock an emitter could need.
  void Flush();

 private:
  const Deliver deliver_;
  std::mutex mu_;
  std::deque<std::pair<std::string, nlohmann::json>> queued_;
  bool delivering_ = false;
};

}  // namespace vorn::app
