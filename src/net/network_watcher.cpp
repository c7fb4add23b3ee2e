/*
 * Turns kernel route messages and resume signals into callbacks, all made on one thread that runs
 * a private GLib main loop. Start opens the route events, takes a first reading and launches that
 * thread. There, a readable descriptor starts or restarts a debounce timer, and when the timer
 * fires CheckState compares route fingerprints and calls Notify if they differ. A resume goes to
 * Notify directly, without debounce. Destroying the watcher queues a quit on the loop and joins
 * the thread.
 */
#include "net/network_watcher.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "net/resume_watch.h"
#include "net/route_state.h"
#include "util/log.h"

namespace vorn::net {
namespace {

// A bus that takes longer than this to let us in is not waited for at start.
constexpr auto kStartWait = std::chrono::seconds(5);

const char* RouteText(bool hasDefaultRoute) {
  return hasDefaultRoute ? "default route present" : "no default route";
}

}  // namespace

// Shared by the subscription handle, the watcher's list and the copies Notify takes, so it stays
// valid for whichever of them lets go last.
struct NetworkWatcher::Subscription::Entry {
  std::mutex mu;  // held while the callback runs
  bool alive = true;
  Callback callback;
  // Weak, so that a subscription may outlive the watcher: Reset then finds no owner and skips the
  // removal.
  std::weak_ptr<NetworkWatcher::Impl> owner;
};

// The thread works on a raw pointer to this object, so Stop must have joined it before any member
// is destroyed.
struct NetworkWatcher::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options o) : options(std::move(o)) {}
  ~Impl();

  void Run();
  void Stop();
  void SetWatchesSleep(bool watching);
  void ScheduleCheck();
  void CheckState();
  void Notify(Event event);
  void Remove(const std::shared_ptr<Subscription::Entry>& entry);

  static gboolean OnRouteReadable(gint fd, GIOCondition, gpointer self);
  static gboolean OnDebounced(gpointer self);
  static gboolean OnQuit(gpointer loop);

  const Options options;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // Watcher thread only.
  int eventsFd = -1;
  GSource* eventsSource = nullptr;
  GSource* debounceSource = nullptr;
  std::chrono::steady_clock::time_point burstStart;
  // Set by Start before the thread exists; afterwards CheckState compares and replaces it.
  std::string fingerprint;

  // Written on the watcher thread and read from others. It starts as true, so a route is presumed
  // when the first reading fails.
  std::atomic<bool> hasDefaultRoute{true};
  std::atomic<bool> watchesSleep{false};

  // Guards the list only and is not held while callbacks run, so a callback may itself subscribe.
  std::mutex subsMu;
  std::vector<std::shared_ptr<Subscription::Entry>> subs;

  std::mutex readyMu;
  std::condition_variable readyCv;
  bool ready = false;
};

NetworkWatcher::Impl::~Impl() {
  Stop();
  if (eventsFd >= 0) ::close(eventsFd);
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

void NetworkWatcher::Impl::Stop() {
  // Makes a second call harmless: the watcher's destructor stops the thread and ~Impl calls this
  // again. It must not run on the watcher thread, which cannot join itself.
  if (!thread.joinable()) return;
  // An idle source, unlike a direct quit, cannot be lost before the loop has started.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(quit, OnQuit, loop, nullptr);
  g_source_attach(quit, context);
  g_source_unref(quit);
  thread.join();
}

gboolean NetworkWatcher::Impl::OnQuit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

void NetworkWatcher::Impl::Run() {
  // ResumeWatch takes the thread's default context in its constructor, so this has to come first;
  // otherwise its timers and D-Bus replies would land on a context this loop does not run.
  g_main_context_push_thread_default(context);
  eventsSource = g_unix_fd_source_new(eventsFd, G_IO_IN);
  // GLib calls this source with the descriptor and condition as well; GSourceFunc is just the type
  // the setter accepts.
  g_source_set_callback(
      eventsSource, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(+OnRouteReadable)),
      this, nullptr);
  g_source_attach(eventsSource, context);
  {
    ResumeWatch resume(options.busAddress, {options.busRetryFirst, options.busRetryLimit},
                       {.resumed =
                            [this] {
                              log::Info("Resumed from sleep");
                              Notify(Event::Resumed);
                            },
                        .watching = [this](bool watching) { SetWatchesSleep(watching); }});
    resume.Start();
    g_main_loop_run(loop);

    // Set only while a burst is still being waited out; that change goes unreported.
    if (debounceSource != nullptr) {
      g_source_destroy(debounceSource);
      g_source_unref(debounceSource);
      debounceSource = nullptr;
    }
    g_source_destroy(eventsSource);
    g_source_unref(eventsSource);
    eventsSource = nullptr;
    // Ends here, with nothing else left on the context to run while it waits.
  }
  // Signal deliveries still queued go with the context, unrun.
  g_main_context_pop_thread_default(context);
}

void NetworkWatcher::Impl::SetWatchesSleep(bool watching) {
  // Stored before `ready`, so that Start, once woken, returns a watcher whose WatchesSleep already
  // has the answer.
  watchesSleep = watching;
  {
    std::lock_guard g(readyMu);
    ready = true;
  }
  readyCv.notify_all();
}

gboolean NetworkWatcher::Impl::OnRouteReadable(gint fd, GIOCondition, gpointer self) {
  if (DrainRouteEvents(fd)) static_cast<Impl*>(self)->ScheduleCheck();
  return G_SOURCE_CONTINUE;
}

void NetworkWatcher::Impl::ScheduleCheck() {
  if (debounceSource == nullptr) {
    burstStart = std::chrono::steady_clock::now();
  } else {
    // A burst that never pauses is still reported, at the latest after the limit.
    const auto burst = std::chrono::steady_clock::now() - burstStart;
    // With a debounce of 100 ms and a limit of 1000 ms, a message 850 ms into the burst moves the
    // timer to 950 ms. One at 920 ms would move it to 1020 ms, so the timer already set is left to
    // fire.
    if (burst + options.debounce >= kDebounceLimit) return;
    g_source_destroy(debounceSource);
    g_source_unref(debounceSource);
  }
  debounceSource = g_timeout_source_new(static_cast<guint>(options.debounce.count()));
  g_source_set_callback(debounceSource, OnDebounced, this, nullptr);
  g_source_attach(debounceSource, context);
}

gboolean NetworkWatcher::Impl::OnDebounced(gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  // Cleared before the check, so that the next message starts a new burst instead of touching a
  // finished source.
  g_source_unref(impl->debounceSource);
  impl->debounceSource = nullptr;
  impl->CheckState();
  return G_SOURCE_REMOVE;
}

void NetworkWatcher::Impl::CheckState() {
  auto state = ReadRouteState();
  if (!state) {
    // Something changed and we cannot tell what: let the tunnels check for themselves.
    log::Warn("Failed to read the network state: {}", state.error().Text());
    // The stored fingerprint and route flag stay as they were, so subscribers get the last known
    // route state.
    Notify(Event::NetworkChanged);
    return;
  }
  // A burst that ends where it began, such as a route removed and put back, is not reported.
  if (state->fingerprint == fingerprint) return;
  fingerprint = std::move(state->fingerprint);
  // Must precede Notify, which reads the flag to pass it on.
  hasDefaultRoute = state->hasDefaultRoute;
  log::Info("Network changed: {}", RouteText(state->hasDefaultRoute));
  Notify(Event::NetworkChanged);
}

void NetworkWatcher::Impl::Notify(Event event) {
  std::vector<std::shared_ptr<Subscription::Entry>> current;
  {
    std::lock_guard g(subsMu);
    // Callbacks run from a copy, so subscribing or unsubscribing meanwhile cannot disturb the
    // loop. An entry added after the copy waits for the next event.
    current = subs;
  }
  const bool route = hasDefaultRoute.load();
  for (const auto& entry : current) {
    std::lock_guard g(entry->mu);
    // An entry may have been reset after the copy was made; `alive` keeps its callback from
    // running.
    if (entry->alive) entry->callback(event, route);
  }
}

void NetworkWatcher::Impl::Remove(const std::shared_ptr<Subscription::Entry>& entry) {
  std::lock_guard g(subsMu);
  subs.erase(std::remove(subs.begin(), subs.end(), entry), subs.end());
}

NetworkWatcher::NetworkWatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

NetworkWatcher::~NetworkWatcher() {
  // Stopped here rather than left to ~Impl, because a Reset on another thread may briefly keep the
  // Impl alive. No callback runs once this returns.
  impl_->Stop();
}

util::Result<std::shared_ptr<NetworkWatcher>> NetworkWatcher::Start(Options options) {
  auto impl = std::make_shared<Impl>(std::move(options));
  // Subscribed before the first reading, so that no change falls between the two.
  auto events = OpenRouteEvents();
  if (!events) return util::Fail(events.error());
  impl->eventsFd = *events;
  if (auto state = ReadRouteState()) {
    impl->fingerprint = std::move(state->fingerprint);
    impl->hasDefaultRoute = state->hasDefaultRoute;
  } else {
    log::Warn("Failed to read the network state: {}", state.error().Text());
  }
  impl->thread = std::thread([raw = impl.get()] { raw->Run(); });
  {
    std::unique_lock g(impl->readyMu);
    // Either answer about the bus ends the wait, and running out of time is no failure: the thread
    // goes on trying.
    impl->readyCv.wait_for(g, kStartWait, [&] { return impl->ready; });
  }
  return std::shared_ptr<NetworkWatcher>(new NetworkWatcher(std::move(impl)));
}

bool NetworkWatcher::HasDefaultRoute() const {
  return impl_->hasDefaultRoute.load();
}

bool NetworkWatcher::WatchesSleep() const {
  return impl_->watchesSleep.load();
}

NetworkWatcher::Subscription NetworkWatcher::Subscribe(Callback callback) {
  auto entry = std::make_shared<Subscription::Entry>();
  entry->callback = std::move(callback);
  entry->owner = impl_;
  {
    std::lock_guard g(impl_->subsMu);
    // The entry is complete before it is listed, since the watcher thread may call it at once. The
    // current state is not announced to a new subscriber.
    impl_->subs.push_back(entry);
  }
  Subscription s;
  s.entry_ = std::move(entry);
  return s;
}

NetworkWatcher::Subscription::Subscription(Subscription&& other) noexcept
    : entry_(std::move(other.entry_)) {}

NetworkWatcher::Subscription& NetworkWatcher::Subscription::operator=(
    Subscription&& other) noexcept {
  if (this != &other) {
    // The old subscription ends first, which may wait for its running callback.
    Reset();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void NetworkWatcher::Subscription::Reset() {
  if (!entry_) return;
  // Removal keeps the entry out of later copies; clearing `alive` below covers the copies Notify
  // has already taken. Both steps are needed.
  if (auto owner = entry_->owner.lock()) owner->Remove(entry_);
  {
    // Waits for a callback that is running now.
    std::lock_guard g(entry_->mu);
    entry_->alive = false;
  }
  entry_.reset();
}

}  // namespace vorn::net
