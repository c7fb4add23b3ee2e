/*
 * Samples tunnel counters on one background thread and reports the figures that changed. Watch
 * hands out counters whose activity callback sets pending_ and wakes run, which then ticks until
 * things go quiet, the window is hidden or Stop is called. Each tick gathers changes under mu_,
 * then send queues them under sendMu_ and delivers them with no lock held. Where both mutexes are
 * needed, sendMu_ is taken before mu_.
 */
#include "app/activity_monitor.h"

#include <cmath>

#include "util/thread_end.h"

namespace vorn::app {
namespace {

// For example, 4500 bytes over 3 s give 1500, and 1 byte over 3 s rounds to 0. A zero or negative
// span gives 0 instead of dividing by it.
double PerSecond(std::int64_t bytes, std::chrono::steady_clock::duration over) {
  const double seconds = std::chrono::duration<double>(over).count();
  // Whole bytes: a rate that has fallen to nothing compares equal to zero.
  return seconds > 0 ? std::round(static_cast<double>(bytes) / seconds) : 0;
}

}  // namespace

ActivityMonitor::ActivityMonitor(Emit emit, Deliver deliver, std::chrono::milliseconds tick)
    : emit_(std::move(emit)), deliver_(std::move(deliver)), tick_(tick) {}

std::shared_ptr<ActivityMonitor> ActivityMonitor::New(Emit emit, Deliver deliver,
                                                      std::chrono::milliseconds tick) {
  // The constructor is private, so std::make_shared cannot reach it. Watch needs a shared_ptr
  // owner for weak_from_this to work.
  return std::shared_ptr<ActivityMonitor>(
      new ActivityMonitor(std::move(emit), std::move(deliver), tick));
}

ActivityMonitor::~ActivityMonitor() {
  Stop();
}

std::shared_ptr<client::ConnStats> ActivityMonitor::Watch(std::int64_t tunnelID) {
  auto stats = std::make_shared<client::ConnStats>();
  // The counters live as long as the tunnel client, which may outlive the monitor.
  stats->OnActivity = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake();
  };
  std::lock_guard lock(mu_);
  Watched& w = watched_[tunnelID];
  // New counters start at zero, so the first sample can be written as 0, 0 without reading them.
  // Replacing the whole entry also drops the old run's rates and last sent figures.
  w = Watched{stats, {Sample{Clock::now(), 0, 0}}, 0, 0, TunnelActivity{tunnelID}};
  // The first Watch starts the thread; after Stop, stopping_ keeps a later one from starting
  // another.
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
  return stats;
}

void ActivityMonitor::Unwatch(std::int64_t tunnelID,
                              const std::shared_ptr<client::ConnStats>& stats) {
  // Waits for a batch that is being queued. For the same reason the emit callback must not call
  // Unwatch: its thread already holds this mutex.
  std::lock_guard sending(sendMu_);
  std::lock_guard lock(mu_);
  if (auto it = watched_.find(tunnelID); it != watched_.end() && it->second.stats == stats)
    watched_.erase(it);
}

void ActivityMonitor::SetVisible(bool visible) {
  std::lock_guard lock(mu_);
  if (visible == visible_) return;
  visible_ = visible;
  if (!visible) {
    movedUnseen_ = true;
  } else if (!watched_.empty()) {
    // One look at everything: the page catches up on what changed while it was hidden.
    pending_.store(true);
  }
  cv_.notify_all();
}

TunnelActivity ActivityMonitor::Get(std::int64_t tunnelID) const {
  std::lock_guard lock(mu_);
  auto it = watched_.find(tunnelID);
  if (it == watched_.end()) return TunnelActivity{tunnelID};
  return Figures(tunnelID, it->second);
}

void ActivityMonitor::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // Moving the handle out makes a second Stop, such as the destructor's, harmless. The join
    // happens after the lock is released, because run needs mu_ to finish.
    thread = std::move(thread_);
  }
  // The last owner may let go on the monitor's own thread (from within an event).
  util::JoinUnlessSelf(std::move(thread));
}

void ActivityMonitor::wake() {
  // If the flag was already set, the monitor has yet to clear it and will see it without another
  // notification.
  if (pending_.exchange(true)) return;
  // Under the lock, so the wake cannot fall between the monitor's check and its wait.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void ActivityMonitor::run() {
  std::unique_lock lock(mu_);
  bool ticking = false;
  while (true) {
    if (!ticking) {
      cv_.wait(lock, [this] { return stopping_ || (visible_ && pending_.load()); });
      if (stopping_) return;
      rebase(Clock::now(), movedUnseen_);
      movedUnseen_ = false;
      ticking = true;
    }
    // Activity from here on keeps the next tick going.
    pending_.store(false);
    // New activity does not cut the tick short; only stopping or hiding does.
    cv_.wait_for(lock, tick_, [this] { return stopping_ || !visible_; });
    if (stopping_) return;
    if (!visible_) {
      ticking = false;
      continue;
    }
    std::vector<Change> changed;
    const bool busy = tick(Clock::now(), changed);
    if (!changed.empty()) {
      // send locks mu_ itself, so calling it with the lock held would deadlock.
      lock.unlock();
      send(changed);
      lock.lock();
    }
    if (!busy && !pending_.load()) ticking = false;
  }
}

void ActivityMonitor::rebase(Clock::time_point now, bool countersMoved) {
  for (auto& [id, w] : watched_) {
    Sample base = w.samples.empty() ? Sample{} : w.samples.back();
    if (countersMoved || w.samples.empty()) {
      base.in = w.stats->In.load(std::memory_order_relaxed);
      base.out = w.stats->Out.load(std::memory_order_relaxed);
    }
    // Moving the time forward keeps idle time out of the rate: after 60 quiet seconds, 3000 bytes
    // within a 1 s tick read as 3000 per second, not 3000 over 61 s.
    base.at = now;
    w.samples.assign(1, base);
    w.rateIn = 0;
    w.rateOut = 0;
  }
}

bool ActivityMonitor::tick(Clock::time_point now, std::vector<Change>& changed) {
  bool busy = false;
  for (auto& [id, w] : watched_) {
    w.samples.push_back({now, w.stats->In.load(std::memory_order_relaxed),
                         w.stats->Out.load(std::memory_order_relaxed)});
    while (w.samples.size() > kRateTicks + 1) w.samples.pop_front();
    // Four samples span three ticks; just after a rebase there are two, so the rate covers one
    // tick.
    const Sample& first = w.samples.front();
    const Sample& last = w.samples.back();
    w.rateIn = PerSecond(last.in - first.in, last.at - first.at);
    w.rateOut = PerSecond(last.out - first.out, last.at - first.at);

    TunnelActivity figures = Figures(id, w);
    const bool moved = figures != w.sent;
    if (moved) {
      changed.push_back({figures, w.stats});
      w.sent = figures;
    }
    if (moved || figures.open > 0 || figures.rateIn > 0 || figures.rateOut > 0) busy = true;
  }
  return busy;
}

void ActivityMonitor::send(const std::vector<Change>& changed) {
  {
    std::lock_guard sending(sendMu_);
    for (const auto& change : changed) {
      {
        std::lock_guard lock(mu_);
        // The tunnel may have been stopped and started again since the tick: figures of
        // the old run never reach the new one.
        auto it = watched_.find(change.figures.tunnelID);
        // Checked again for each change, since mu_ was free after the tick and is released before
        // each emit_.
        if (stopping_ || !visible_ || it == watched_.end() || it->second.stats != change.stats)
          continue;
      }
      if (emit_) emit_(change.figures);
    }
  }
  if (deliver_) deliver_();
}

TunnelActivity ActivityMonitor::Figures(std::int64_t id, const Watched& w) {
  TunnelActivity a;
  a.tunnelID = id;
  // The counters are loaded one by one, so the figures are not a single snapshot, and the byte
  // totals may be ahead of the sample behind the rates.
  a.open = w.stats->Active.load(std::memory_order_relaxed);
  a.total = w.stats->Total.load(std::memory_order_relaxed);
  a.bytesIn = w.stats->In.load(std::memory_order_relaxed);
  a.bytesOut = w.stats->Out.load(std::memory_order_relaxed);
  a.rateIn = w.rateIn;
  a.rateOut = w.rateOut;
  if (auto failure = w.stats->LastLocalFailure()) {
    a.localError = failure->text;
    a.localErrorAt = failure->at;
  }
  return a;
}

}  // namespace vorn::app
