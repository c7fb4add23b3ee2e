// Runs in a private D-Bus session (dbus-run-session) with a small stand-in for the
// desktop's notification service, which records what it is sent.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/desktop_notifier.h"

namespace vorn::shell {
namespace {

using namespace std::chrono_literals;

// GDBus checks incoming calls against these argument types and answers a mismatch with an error
// itself, so the handler can unpack its parameters without checking them.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" direction="out"/>
    </method>
  </interface>
</node>)";

// What one Notify call carried. A hint that is absent leaves its field at the default, so an
// urgency of 1 in a test shows that the hint was really sent.
struct Received {
  std::string appName, icon, summary, body, desktopEntry;
  guchar urgency = 0;
  gint32 expireTimeout = 0;
};

// Serves on its own thread and main context, so it can answer while the test thread is busy or
// waiting. The two threads meet in the members that mu_ guards; loop_ and owned_ are written
// before ready_ is set and only read after that.
class FakeNotificationService {
 public:
  FakeNotificationService() {
    thread_ = std::thread([this] { Serve(); });
    std::unique_lock lock(mu_);
    // Until Serve has set ready_, loop_ may still be null and owned_ undecided; both Ok() and the
    // destructor rely on this wait.
    cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeNotificationService() {
    g_main_loop_quit(loop_);
    // The handlers and Serve use this object's members, so the thread has to finish before they
    // are destroyed.
    thread_.join();
  }
  bool Ok() const { return owned_; }
  // What GetCapabilities answers; none: the call fails, as with a server that lacks it.
  void SetCapabilities(std::optional<std::vector<std::string>> capabilities) {
    std::lock_guard lock(mu_);
    // The handler reads this on the service thread, hence the lock. It holds for later
    // GetCapabilities calls until it is set again.
    capabilities_ = std::move(capabilities);
  }

  // What arrived, running this thread's main context meanwhile, where the notifier
  // connects to the bus and hears back, until `count` notifications have (a guard against
  // hanging only).
  std::vector<Received> WaitFor(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::unique_lock lock(mu_);
    while (received_.size() < count && std::chrono::steady_clock::now() < deadline) {
      // The service thread needs mu_ to record a notification, so it must not be held while this
      // thread dispatches its own events.
      lock.unlock();
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      lock.lock();
      // The short limit brings the loop back to the main context even when nothing arrived: the
      // notifier may need another event handled here before it can send.
      cv_.wait_for(lock, 10ms, [&] { return received_.size() >= count; });
    }
    // Everything received since the service was created, not just what is new. After the deadline
    // it may be fewer than count, so callers check the size.
    return received_;
  }

 private:
  void Serve() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default when the object is
    // registered, so this must come before the registration below.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // A connection of its own, not the one GLib shares within the process, so the notifier's calls
    // really pass through the bus.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The lambda captures nothing, so it converts to the plain function pointer GDBus wants; the
    // service it acts for comes in through data.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeNotificationService*>(data);
          if (g_strcmp0(method, "GetCapabilities") == 0) {
            std::lock_guard lock(self->mu_);
            if (!self->capabilities_) {
              g_dbus_method_invocation_return_dbus_error(
                  invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
              return;
            }
            GVariantBuilder list;
            // The element type is given up front, so an empty capability list still makes a valid
            // reply.
            g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
            for (const auto& name : *self->capabilities_)
              g_variant_builder_add(&list, "s", name.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
            return;
          }
          Received r;
          const gchar *app, *icon, *summary, *body;
          guint32 replaces;
          GVariant *actions, *hints;
          // The & strings point into params and are copied below; the @ values are new references,
          // which the two unrefs release.
          g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                        &actions, &hints, &r.expireTimeout);
          r.appName = app;
          r.icon = icon;
          r.summary = summary;
          r.body = body;
          const gchar* entry = nullptr;
          // A lookup fails when the key is missing or its value has another type, and the field
          // then keeps its default. entry points into hints, so it is copied before hints is
          // released.
          if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) r.desktopEntry = entry;
          g_variant_lookup(hints, "urgency", "y", &r.urgency);
          g_variant_unref(actions);
          g_variant_unref(hints);
          {
            // Recorded before the reply goes out, so WaitFor may return while the notifier still
            // waits for its answer.
            std::lock_guard lock(self->mu_);
            self->received_.push_back(r);
            self->cv_.notify_all();
          }
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
        },
        nullptr,
        nullptr,
        {}};
    if (bus != nullptr && info != nullptr) {
      // The object is registered before the name is requested, so whoever finds the name owned
      // also finds the object behind it.
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      // Without flags the request does not replace an existing owner but queues behind it, which
      // gives an answer other than 1. A failed call leaves answer at 0; either way Ok() is false.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      guint32 answer = 0;
      if (reply != nullptr) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
      }
      owned_ = answer == 1;  // the primary owner
    }
    {
      // Set even when the bus or the name could not be had, so the constructor returns and Ok()
      // reports the failure instead of the test hanging.
      std::lock_guard lock(mu_);
      ready_ = true;
      cv_.notify_all();
    }
    g_main_loop_run(loop_);
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (bus != nullptr) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  // Guards ready_, received_ and capabilities_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<Received> received_;
  std::optional<std::vector<std::string>> capabilities_ =
      std::vector<std::string>{"body", "body-markup"};
};

// The notifier's answer handler runs on this thread's main context.
void Pump() {
  // Does not block: it handles what is ready now and returns once nothing is.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(DesktopNotifierTest, SendsEachNoticeToTheNotificationService) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  FakeNotificationService service;
  ASSERT_TRUE(service.Ok());
  DesktopNotifier notifier("Vorn Desktop", "vorn-desktop");
  notifier.Send({"Туннель «web» остановлен", "Ошибка: Session time limit reached"});
  notifier.Send({"Сеанс завершён", ""});
  auto got = service.WaitFor(2);
  Pump();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].appName, "Vorn Desktop");
  EXPECT_EQ(got[0].icon, "vorn-desktop");
  EXPECT_EQ(got[0].desktopEntry, "vorn-desktop");
  EXPECT_EQ(got[0].summary, "Туннель «web» остановлен");
  EXPECT_EQ(got[0].body, "Ошибка: Session time limit reached");
  // In the notification specification urgency 1 is normal, and a timeout of -1 leaves the duration
  // to the server.
  EXPECT_EQ(got[0].urgency, 1);
  EXPECT_EQ(got[0].expireTimeout, -1);
  EXPECT_EQ(got[1].summary, "Сеанс завершён");
  EXPECT_EQ(got[1].body, "");
}

// Titles and bodies quote the service (a tunnel's name, an error text): what arrives is
// the service's text as the user should read it, whatever it holds.
TEST(DesktopNotifierTest, ServiceTextsArriveAsPlainValidText) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  // Invalid UTF-8 on the bus is a GLib-CRITICAL and a notice that never arrives.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  FakeNotificationService service;
  ASSERT_TRUE(service.Ok());
  // 0xff cannot occur in UTF-8, and 0xc3 opens a two-byte character that the following space
  // breaks off, so each becomes one replacement character.
  const std::string hostile =
      "Ошибка: <a href=\"https://x.example\">войти</a><img src=x> \xff\xc3 & co";
  const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string longBody, longBodyCut;
  for (int i = 0; i < 1024; ++i) longBody += "я";
  // The body limit is 400 characters, not bytes: 399 letters and the ellipsis. The summary limit
  // is 100, and as each letter takes two bytes, its 99 letters are the first 198 bytes.
  for (int i = 0; i < 399; ++i) longBodyCut += "я";
  longBodyCut += "…";
  using Caps = std::optional<std::vector<std::string>>;
  struct Case {
    std::string name;
    Caps capabilities;
    Notice notice;
    std::string summary, body;
  };
  // Only bodies are escaped, and only if the server takes markup or does not say; summaries keep
  // their angle brackets. Control characters become spaces, except that a body keeps its newlines
  // and a NUL turns into U+FFFD. The explicit length 6 keeps that NUL in the string.
  const std::vector<Case> cases = {
      {"markup server",
       Caps({"body", "body-markup"}),
       {"Туннель «<b>web</b>» остановлен", hostile},
       "Туннель «<b>web</b>» остановлен",
       "Ошибка: &lt;a href=&quot;https://x.example&quot;&gt;войти&lt;/a&gt;&lt;img src=x&gt; " +
           replacement + replacement + " &amp; co"},
      {"plain server",
       Caps({"body"}),
       {"t", hostile},
       "t",
       "Ошибка: <a href=\"https://x.example\">войти</a><img src=x> " + replacement + replacement +
           " & co"},
      {"server that does not say", std::nullopt, {"t", "a<b"}, "t", "a&lt;b"},
      {"control characters",
       Caps({"body"}),
       {"a\nb\x01"
        "c\xd0",
        std::string("x\ny\0z\x1b", 6)},
       "a b c" + replacement,
       "x\ny" + replacement + "z "},
      {"long texts cut at a character",
       Caps({"body"}),
       {longBody, longBody},
       longBodyCut.substr(0, 99 * 2) + "…",
       longBodyCut},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    service.SetCapabilities(c.capabilities);
    // Each notifier asks the server afresh.
    DesktopNotifier notifier("Vorn Desktop", "vorn-desktop");
    notifier.Send(c.notice);
    // The service keeps the notifications of earlier cases, so case i waits for i + 1 of them and
    // finds its own at index i.
    auto got = service.WaitFor(i + 1);
    Pump();
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got[i].summary, c.summary);
    EXPECT_EQ(got[i].body, c.body);
  }
}

TEST(DesktopNotifierTest, WithoutASessionBusNothingIsSentAndNoBusIsStarted) {
  FakeNotificationService service;
  // Copied, because the pointer getenv returns need not outlive the unsetenv. The service is
  // already connected and stays reachable.
  std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // With no address set, GLib would next look for a bus socket in this directory.
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  {
    // This notifier is gone before the address returns, so it cannot send its notice late over the
    // restored bus.
    DesktopNotifier notifier("Vorn Desktop", "vorn-desktop");
    notifier.Send({"Сеанс завершён", ""});
    Pump();
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // A notice sent afterwards over the bus arrives first: the one above went nowhere.
  DesktopNotifier notifier("Vorn Desktop", "vorn-desktop");
  notifier.Send({"marker", ""});
  auto got = service.WaitFor(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().summary, "marker");
  EXPECT_EQ(got.size(), 1u);
}

}  // namespace
}  // namespace vorn::shell
