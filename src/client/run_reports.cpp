/*
 * Hands reports from the tasks of a run to whoever calls `Next`. `Send` puts an entry in `pending`
 * and blocks until `Next` has popped it or a flag says that it is dropped. One mutex guards the
 * queue and the flags, and one condition variable serves both sides, so each change wakes
 * everybody and each waiter tests its own condition again.
 */
#include "client/run_reports.h"

#include <algorithm>

namespace vorn::client {

void RunReports::State::Send(Source source, Kind kind, std::optional<util::Error> error) {
  std::unique_lock lk(mu);
  auto dropped = [&] {
    if (abandoned || contextEnded || errorTaken) return true;
    return source == Source::Wait && done;
  };
  if (dropped()) return;
  const std::uint64_t id = nextId++;
  pending.push_back(Pending{id, kind, std::move(error)});
  cv.notify_all();
  auto mine = [&] {
    return std::find_if(pending.begin(), pending.end(),
                        [id](const Pending& p) { return p.id == id; });
  };
  // `Next` pops the entry, so an id no longer found means the report was taken; positions in the
  // deque shift, ids do not.
  cv.wait(lk, [&] { return mine() == pending.end() || dropped(); });
  // An entry still here was dropped; it is withdrawn so that a later `Next` does not deliver it.
  if (auto it = mine(); it != pending.end()) pending.erase(it);
  cv.notify_all();
}

void RunReports::State::MarkDone() {
  std::lock_guard lk(mu);
  done = true;
  cv.notify_all();
}

void RunReports::State::Abandon() {
  std::lock_guard lk(mu);
  abandoned = true;
  cv.notify_all();
}

void RunReports::State::ContextEnded() {
  std::lock_guard lk(mu);
  contextEnded = true;
  cv.notify_all();
}

RunReports::~RunReports() {
  if (!state_) return;
  // Dropped reports let both tasks go on at once; the ended contexts end the loop and
  // the wait, whatever step they are at.
  state_->Abandon();
  if (state_->loopCtx) state_->loopCtx->Cancel();
  if (state_->waitCtx) state_->waitCtx->Cancel();
  if (state_->runCtx) state_->runCtx->RemoveOnDone(state_->runCtxCallback);
  // The joins come last: a task blocked in `Send` or in a wait needs the steps above to get going
  // again.
  if (wait_.joinable()) wait_.join();
  if (loop_.joinable()) loop_.join();
}

std::optional<RunReports::Report> RunReports::Next(const util::ContextPtr& ctx) {
  State& s = *state_;
  util::Context::CallbackId wake = 0;
  // Held weakly, so that the callback does not keep the state alive.
  std::weak_ptr<State> weak = state_;
  if (ctx) {
    wake = ctx->OnDone([weak] {
      if (auto st = weak.lock()) {
        std::lock_guard lk(st->mu);
        st->cv.notify_all();
      }
    });
  }
  std::optional<Report> result;
  {
    std::unique_lock lk(s.mu);
    while (true) {
      if (!s.pending.empty()) {
        State::Pending p = std::move(s.pending.front());
        s.pending.pop_front();
        // From here on `Send` drops later reports, those of kind Connected included.
        if (p.kind == Kind::Error) s.errorTaken = true;
        s.cv.notify_all();
        result = Report{p.kind, std::move(p.error)};
        break;
      }
      // Looked at after `pending`, so reports already queued come out first; `done` stays set, and
      // further calls give Done again.
      if (s.done) {
        result = Report{Kind::Done, std::nullopt};
        break;
      }
      // Tested last: a pending report or Done wins over a context that has ended.
      if (ctx && ctx->Done()) break;
      s.cv.wait(lk);
    }
  }
  if (ctx) ctx->RemoveOnDone(wake);
  return result;
}

bool RunReports::Done() const {
  std::lock_guard lk(state_->mu);
  return state_->done;
}

void RunReports::WaitDone() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [this] { return state_->done; });
}

bool RunReports::WaitDoneFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [this] { return state_->done; });
}

}  // namespace vorn::client
