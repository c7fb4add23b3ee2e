#include "util/context.h"

#include <thread>
#include <vector>

namespace vorn::util {

const Error& ErrCanceled() {
  static const Error err = Error::Sentinel("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::Sentinel("context deadline exceeded");
  return err;
}

// One thread serves the deadlines of every context in the process.
struct DeadlineTimer {
  std::weak_ptr<Context> ctx;
};

namespace {

class DeadlineScheduler {
 public:
  static DeadlineScheduler& Instance() {
    static DeadlineScheduler* s = new DeadlineScheduler();  // lives for the process
    return *s;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<DeadlineTimer> timer) {
    std::lock_guard lock(mu_);
    queue_.emplace(when, std::move(timer));
    cv_.notify_one();
  }

  std::function<void(const std::shared_ptr<Context>&)> fire;

 private:
  DeadlineScheduler() {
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
      fire(ctx);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<DeadlineTimer>> queue_;
};

}  // namespace

std::shared_ptr<Context> Context::Background() {
  static const std::shared_ptr<Context> background(new Context());
  return background;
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
  static const bool installed = [] {
    DeadlineScheduler::Instance().fire = [](const std::shared_ptr<Context>& ctx) {
      ctx->Finish(ErrDeadlineExceeded());
    };
    return true;
  }();
  (void)installed;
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
