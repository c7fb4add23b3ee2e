#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "util/context.h"
#include "util/error.h"

namespace vorn::client {

// What one `Run` of a client reports: that the tunnel is connected, one error, and the
// end of the reconnect loop (done).
//
// Reports are handed over, not queued: a reporting task waits until the report is taken
// with `Next`. A report that nobody will take any more is dropped so that its task ends:
// when the context given to `Run` has ended, when this object is destroyed, when an
// error has already been taken (one error per `Run`), and, for the reports of the
// 30-second wait, when the loop has ended.
//
// The reports own the tasks of their `Run`: destroying them ends a loop that still runs
// (its session with it) and waits for both tasks, so no task outlives them.
class RunReports {
 public:
  enum class Kind { Connected, Error, Done };
  struct Report {
    Kind kind = Kind::Done;
    std::optional<util::Error> error;  // set for Kind::Error
  };

  ~RunReports();
  RunReports(const RunReports&) = delete;
  RunReports& operator=(const RunReports&) = delete;

  // The next report in the order they were made; Done once the loop has ended and
  // nothing is pending. nullopt when `ctx` (may be null) ends first.
  std::optional<Report> Next(const util::ContextPtr& ctx = nullptr);

  // Whether the loop has ended; waiting for it.
  bool Done() const;
  void WaitDone() const;
  bool WaitDoneFor(std::chrono::steady_clock::duration timeout) const;

  struct State;

 private:
  friend class Client;
  RunReports() = default;

  std::shared_ptr<State> state_;
  std::thread loop_;
  std::thread wait_;
};

struct RunReports::State {
  enum class Source { Loop, Wait };
  struct Pending {
    std::uint64_t id = 0;
    Kind kind = Kind::Connected;
    std::optional<util::Error> error;
  };

  // Hands a report over; returns once it was taken or dropped.
  void Send(Source source, Kind kind, std::optional<util::Error> error);
  void MarkDone();
  void Abandon();
  void ContextEnded();

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<Pending> pending;
  std::uint64_t nextId = 1;
  bool errorTaken = false;
  bool done = false;
  bool abandoned = false;
  bool contextEnded = false;
  util::ContextPtr runCtx;
  util::Context::CallbackId runCtxCallback = 0;
  util::ContextPtr waitCtx;  // ends the 30-second wait early
  // The loop's own context, a child of `runCtx` made by `Client::Run`: ended when the
  // reports go away, it ends the loop.
  util::ContextPtr loopCtx;
};

}  // namespace vorn::client
