/*
 * Watches logind's PrepareForSleep signal and reports each resume, reconnecting whenever the bus
 * fails or goes away. An attempt connects, subscribes and then waits for the answer to one further
 * call; only that answer turns watching on. Failures and lost connections lead to a timer that
 * starts the next attempt after a growing pause. Everything runs on the context that was the
 * thread's default at construction, so the state needs no locks, and the object must be used and
 * destroyed on that thread.
 */
#include "net/resume_watch.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "util/log.h"

namespace vorn::net {
namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
// Covers the whole attempt, connecting and subscribing together; the call after connecting also
// has its own shorter limit.
constexpr auto kAttemptTimeout = std::chrono::seconds(10);
constexpr gint kBusCallTimeoutMs = 2000;
constexpr auto kBusFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// Gives up both the context's hold and our own reference. Clearing the caller's pointer makes a
// repeated call harmless.
void DestroySource(GSource*& source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

}  // namespace

ResumeWatch::ResumeWatch(std::string address, Retry retry, Callbacks callbacks)
    : context_(g_main_context_ref_thread_default()),
      address_(std::move(address)),
      retry_(retry),
      callbacks_(std::move(callbacks)),
      pause_(retry.first) {}

ResumeWatch::~ResumeWatch() {
  // Set first, so that the failure of the cancelled attempt below neither reports anything nor
  // starts another retry timer.
  stopping_ = true;
  DestroySource(retryTimer_);
  if (attempt_ != nullptr) {
    // GLib holds on to this object until the attempt's callback has run, and that
    // callback comes through the context; a cancelled attempt ends at once.
    g_cancellable_cancel(attempt_);
    while (attempt_ != nullptr) g_main_context_iteration(context_, TRUE);
  }
  Drop();
  g_main_context_unref(context_);
}

void ResumeWatch::Start() {
  if (address_.empty()) {
    GError* error = nullptr;
    gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (system == nullptr) {
      // Nothing that trying again would change.
      log::Debug("Sleep and resume are not watched: {}", error->message);
      g_error_free(error);
      // No retry follows, and the callback runs before Start returns.
      Watching(false);
      return;
    }
    address_ = system;
    g_free(system);
  }
  Attempt();
}

void ResumeWatch::Attempt() {
  // A non-null `attempt_` marks an attempt in progress; OnClosed and the destructor rely on it.
  attempt_ = g_cancellable_new();
  timedOut_ = false;
  deadline_ = Timer(kAttemptTimeout, OnAttemptTimeout);
  // This opens a connection of its own, unlike g_bus_get with its shared one, so Drop may close
  // it.
  g_dbus_connection_new_for_address(address_.c_str(), kBusFlags, nullptr, attempt_, OnConnected,
                                    this);
}

void ResumeWatch::OnConnected(GObject*, GAsyncResult* result, gpointer self) {
  auto* w = static_cast<ResumeWatch*>(self);
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
  if (bus == nullptr) {
    w->Failed("cannot connect to the system bus", error);
    g_error_free(error);
    return;
  }
  // Owned from here on; a later failure releases it through Drop.
  w->bus_ = bus;
  // With exit-on-close set, GLib would end the process when the bus disappears.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  w->closedHandler_ = g_signal_connect(bus, "closed", G_CALLBACK(OnClosed), w);
  w->signalId_ = g_dbus_connection_signal_subscribe(bus, kLogindName, kLogindManager,
                                                    "PrepareForSleep", kLogindPath, nullptr,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, w, nullptr);
  // The bus handles one connection's messages in order: once it has answered this call,
  // the match rule of the subscription is in place and no resume can slip by.
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                         G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, w->attempt_, OnSubscribed, w);
}

void ResumeWatch::OnSubscribed(GObject* source, GAsyncResult* result, gpointer self) {
  auto* w = static_cast<ResumeWatch*>(self);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    w->Failed("the system bus does not answer", error);
    g_error_free(error);
    return;
  }
  g_variant_unref(reply);
  // From here OnClosed treats a closed connection as a loss, no longer as part of the attempt.
  w->EndAttempt();
  // The retry pause is not reset yet; OnClosed does that only if the connection turns out to last.
  w->connectedAt_ = std::chrono::steady_clock::now();
  if (w->lost_) log::Info("Sleep and resume are watched again");
  w->lost_ = false;
  w->quietFailures_ = false;
  w->Watching(true);
}

void ResumeWatch::Failed(const char* what, const GError* error) {
  const bool timedOut = timedOut_;
  // Deadline, cancellable and connection are cleared before a retry is planned, since the next
  // attempt fills the same fields.
  EndAttempt();
  Drop();
  if (stopping_) return;
  // After a time-out the error only says that the operation was cancelled, so the text names the
  // real cause.
  const std::string why = timedOut
                              ? "no answer within " + std::to_string(kAttemptTimeout.count()) + "s"
                              : std::string(error->message);
  // Machines without a system bus (containers, minimal systems) simply get no resume
  // events: nothing to warn about, and one line is enough for a failure that repeats.
  if (!quietFailures_) {
    log::Debug("Sleep and resume are not watched: {}: {}", what, why);
  } else {
    log::Trace("Sleep and resume are still not watched: {}: {}", what, why);
  }
  quietFailures_ = true;
  Watching(false);
  TryAgainLater();
}

void ResumeWatch::OnClosed(GDBusConnection*, gboolean, GError*, gpointer self) {
  auto* w = static_cast<ResumeWatch*>(self);
  // Mid-attempt, the call in flight fails and ends the attempt.
  if (w->attempt_ != nullptr || w->stopping_) return;
  log::Info("The system bus went away: sleep and resume are not watched until it is back");
  // With a limit of 30 s and a first pause of 500 ms, a connection that held for 30 s is retried
  // after 500 ms. A shorter one keeps the grown pause, so a bus that accepts and drops us is not
  // tried in a tight loop.
  if (std::chrono::steady_clock::now() - w->connectedAt_ >= w->retry_.limit) {
    w->pause_ = w->retry_.first;
  }
  w->lost_ = true;
  w->Drop();
  w->Watching(false);
  w->TryAgainLater();
}

void ResumeWatch::OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer self) {
  auto* w = static_cast<ResumeWatch*>(self);
  // g_variant_get requires a value of the matching type, so anything but a single boolean is
  // ignored.
  if (w->stopping_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  // GLib writes a gboolean, which is an int; a C++ bool would be too small for it.
  gboolean sleeping = FALSE;
  g_variant_get(parameters, "(b)", &sleeping);
  // logind sends true before sleeping and false after waking; only the latter is reported.
  if (!sleeping && w->callbacks_.resumed) w->callbacks_.resumed();
}

void ResumeWatch::TryAgainLater() {
  retryTimer_ = Timer(pause_, OnRetry);
  // Starting from 500 ms with a limit of 30 s, the pauses run 500, 1000, 2000, 4000, 8000, 16000
  // and then 30000 ms.
  pause_ = std::min(pause_ * 2, retry_.limit);
}

gboolean ResumeWatch::OnRetry(gpointer self) {
  auto* w = static_cast<ResumeWatch*>(self);
  // The timer has fired and GLib removes it on return, so only our reference is left to release.
  g_source_unref(w->retryTimer_);
  w->retryTimer_ = nullptr;
  w->Attempt();
  return G_SOURCE_REMOVE;
}

gboolean ResumeWatch::OnAttemptTimeout(gpointer self) {
  auto* w = static_cast<ResumeWatch*>(self);
  g_source_unref(w->deadline_);
  w->deadline_ = nullptr;
  // Set before cancelling, so that Failed can tell a time-out from other errors.
  w->timedOut_ = true;
  // The attempt's callback follows with the cancellation and counts it as a failure.
  g_cancellable_cancel(w->attempt_);
  return G_SOURCE_REMOVE;
}

void ResumeWatch::EndAttempt() {
  DestroySource(deadline_);
  if (attempt_ != nullptr) g_object_unref(attempt_);
  // Also what ends the destructor's loop, which runs the context until this is null.
  attempt_ = nullptr;
}

void ResumeWatch::Watching(bool watching) {
  // Silent during destruction, when the owner may no longer expect calls.
  if (!stopping_ && callbacks_.watching) callbacks_.watching(watching);
}

void ResumeWatch::Drop() {
  if (bus_ == nullptr) return;
  // Disconnected before closing: the "closed" signal would otherwise reach OnClosed and plan a
  // retry of its own.
  g_signal_handler_disconnect(bus_, closedHandler_);
  if (signalId_ != 0) g_dbus_connection_signal_unsubscribe(bus_, signalId_);
  // The result is ignored, since the connection may already be closed.
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  bus_ = nullptr;
  closedHandler_ = 0;
  signalId_ = 0;
}

GSource* ResumeWatch::Timer(std::chrono::milliseconds after, GSourceFunc callback) {
  // The clamp keeps the conversion to guint in range: a negative pause becomes 0 instead of a huge
  // one.
  GSource* source = g_timeout_source_new(static_cast<guint>(
      std::clamp<std::int64_t>(after.count(), 0, std::numeric_limits<guint>::max())));
  g_source_set_callback(source, callback, this, nullptr);
  g_source_attach(source, context_);
  // The caller owns this reference besides the context's, and must release it in the timer's
  // callback or through DestroySource.
  return source;
}

}  // namespace vorn::net
