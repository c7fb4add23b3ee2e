#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>

namespace vorn::net {

// Hears logind say that the machine woke from sleep (PrepareForSleep(false) on the system
// bus). It lives on the thread whose default GLib main context it is made under: every
// member and every callback runs there, and that context must be iterated for it to work.
//
// A bus that cannot be reached or goes away (restarted, say) is tried again after a pause
// that doubles with every failure up to a limit; a connection that held for as long as the
// limit starts the pauses afresh. An attempt that gets no answer is given up after a while,
// so that a bus that takes the connection but never lets us in does not stop us for good.
class ResumeWatch {
 public:
  struct Retry {
    std::chrono::milliseconds first{500};
    std::chrono::milliseconds limit{30'000};
  };
  struct Callbacks {
    std::function<void()> resumed;
    // Whether resume is heard from now on: after every attempt, and when a bus goes away.
    std::function<void(bool watching)> watching;
  };

  // `address` empty: the system bus.
  ResumeWatch(std::string address, Retry retry, Callbacks callbacks);
  // Ends the attempt under way, iterating the context until it is over; no callback runs
  // from the moment this starts.
  ~ResumeWatch();
  ResumeWatch(const ResumeWatch&) = delete;
  ResumeWatch& operator=(const ResumeWatch&) = delete;

  void Start();

 private:
  void Attempt();
  void EndAttempt();
  void Failed(const char* what, const GError* error);
  void Watching(bool watching);
  void Drop();
  void TryAgainLater();
  GSource* Timer(std::chrono::milliseconds after, GSourceFunc callback);

  static void OnConnected(GObject* source, GAsyncResult* result, gpointer self);
  static void OnSubscribed(GObject* source, GAsyncResult* result, gpointer self);
  static void OnClosed(GDBusConnection* bus, gboolean remotePeerVanished, GError* error,
                       gpointer self);
  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer self);
  static gboolean OnRetry(gpointer self);
  static gboolean OnAttemptTimeout(gpointer self);

  GMainContext* const context_;
  std::string address_;
  const Retry retry_;
  const Callbacks callbacks_;

  std::chrono::milliseconds pause_;
  GCancellable* attempt_ = nullptr;  // the attempt under way, if any
  GSource* deadline_ = nullptr;      // of that attempt
  GSource* retryTimer_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  gulong closedHandler_ = 0;
  guint signalId_ = 0;
  std::chrono::steady_clock::time_point connectedAt_;
  bool timedOut_ = false;  // the attempt under way ran out of time
  bool stopping_ = false;
  bool lost_ = false;           // a bus went away and has not come back yet
  bool quietFailures_ = false;  // a failure since the last success has been logged
};

}  // namespace vorn::net
