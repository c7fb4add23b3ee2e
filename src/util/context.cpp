#include "util/context.h"

#include <thread>
#include <vector>

namespace vorn::util {

// The sentinels, the background context and the deadline scheduler below are never
// destroyed: threads that outlive `main` (lookups that cannot be interrupted) still end
// contexts and compare their errors while the program's statics are being torn down.

const Error& ErrCanceled() {
  static const Error* err = new Error(Error::Sentinel("context canceled"));
  return *err;
}

const Error& ErrDeadlineExceeded() {
  static const Error* err = new Error(Error::Sentinel("context deadline exceeded"));
  return *err;
}

// What the scheduler holds of a context with a deadline: the context drops it when it
// ends, and the scheduler then skips its entry.
struct DeadlineTimer {
  std::weak_ptr<Context> ctx;

  static void Fire(Context& ctx) { ctx.Finish(ErrDeadlineExceeded()); }
};

namespace {

// One thread serves the deadlines of every context in the process.
class DeadlineScheduler {
 public:
  static DeadlineScheduler& Instance() {
    static auto* scheduler = new DeadlineScheduler();
    return *scheduler;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<DeadlineTimer> timer) {
    std::lock_guard lock(mu_);
    queue_.emplace(when, std::move(timer));
    cv_.notify_one();
  }

 private:
  DeadlineScheduler() {
    // Let go, not joined: the scheduler lives as long as the process, and the thread
    // touches nothing else but the contexts whose timers it can still lock, which it
    // co-owns while it ends them. It logs nothing of its own; the callbacks it runs are
    // those of live contexts, whose owners remove them before they end.
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto timer = it->second.lock();
      queue_.erase(it);
      if (!timer) continue;
      auto ctx = timer->ctx.lock();
      if (!ctx) continue;
      lock.unlock();
      DeadlineTimer::Fire(*ctx);
      // Let go before the lock is taken again: the last reference may end the context
      // here, and what its callbacks held may start a deadline of its own.
      ctx.reset();
      timer.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<DeadlineTimer>> queue_;
};

}  // namespace

std::shared_ptr<Context> Context::Background() {
  static const auto* background = new std::shared_ptr<Context>(new Context());
  return *background;
}

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> child(new Context());
  if (parent) {
    std::lock_guard lock(parent->mu_);
    child->deadline_ = parent->deadline_;
  }
  if (parent && parent != Background()) {
    child->parent_ = parent;
    std::weak_ptr<Context> weak = child;
    child->parentRegistration_ = parent->OnDone([weak, parent = std::weak_ptr<Context>(parent)] {
      auto c = weak.lock();
      auto p = parent.lock();
      if (!c) return;
      auto reason = p ? p->Err() : std::nullopt;
      c->Finish(reason ? *reason : ErrCanceled());
    });
  }
  return child;
}

std::shared_ptr<Context> Context::WithDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline) {
  auto child = WithCancel(parent);
  {
    std::lock_guard lock(child->mu_);
    if (child->deadline_ && *child->deadline_ <= deadline) return child;
    child->deadline_ = deadline;
  }
  child->StartTimer();
  return child;
}

std::shared_ptr<Context> Context::WithTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::StartTimer() {
  if (Clock::now() >= *deadline_) {
    Finish(ErrDeadlineExceeded());
    return;
  }
  auto timer = std::make_shared<DeadlineTimer>();
  timer->ctx = weak_from_this();
  {
    // The parent may end this context from another thread meanwhile.
    std::lock_guard lock(mu_);
    if (err_) return;
    timer_ = timer;
  }
  DeadlineScheduler::Instance().Add(*deadline_, timer);
}

Context::~Context() {
  if (auto p = parent_.lock()) p->RemoveOnDone(parentRegistration_);
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return err_.has_value(); });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return err_.has_value(); });
}

Context::CallbackId Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(CallbackId id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

void Context::Finish(const Error& reason) {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = reason;
    callbacks.swap(callbacks_);
    timer_.reset();
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

}  // namespace vorn::util
