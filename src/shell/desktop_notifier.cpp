#include "shell/desktop_notifier.h"

#include <gio/gio.h>

#include <string>
#include <vector>

#include "shell/session_bus.h"
#include "util/log.h"

namespace vorn::shell {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;
constexpr guchar kUrgencyNormal = 1;
// A notification is read at a glance: a title is one line, a body a few, whatever the
// service put into an error text.
constexpr glong kMaxTitleChars = 100;
constexpr glong kMaxBodyChars = 400;

// `text` as the notification service must get it: valid UTF-8 (the bus refuses anything
// else), without control characters that would break a server's markup parser (line
// feeds kept where `keepLines`), and at most `maxChars` characters, a cut marked by an
// ellipsis.
std::string PlainText(const std::string& text, glong maxChars, bool keepLines) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  // Control characters are single bytes in UTF-8, never part of a longer sequence.
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte == 0x7F) && !(keepLines && c == '\n') && c != '\t') c = ' ';
  }
  if (g_utf8_strlen(out.c_str(), -1) > maxChars) {
    const char* cut = g_utf8_offset_to_pointer(out.c_str(), maxChars - 1);
    out.resize(static_cast<std::size_t>(cut - out.c_str()));
    out += "…";
  }
  return out;
}

// A body is markup to a server that says it takes markup: the text's own "<" and "&"
// must then reach the user as characters, not as links, images or entities.
std::string BodyText(const std::string& text, bool markup) {
  std::string plain = PlainText(text, kMaxBodyChars, true);
  if (!markup) return plain;
  gchar* escaped = g_markup_escape_text(plain.c_str(), -1);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

}  // namespace

// Shared with the bus request in flight, which may answer after the notifier is gone.
struct DesktopNotifier::State {
  enum class Bus { Unknown, Connecting, Connected, Off };

  std::string appName;
  std::string desktopEntry;
  Bus bus = Bus::Unknown;
  GDBusConnection* connection = nullptr;
  std::vector<Notice> waiting;  // sent while connecting
  bool ended = false;           // the notifier is gone: what waits is dropped
  // Whether the server reads bodies as markup; until it has said, and when it cannot
  // say, it is taken to: escaped text shown plain is harmless, markup rendered is not.
  bool bodyMarkup = true;

  ~State() {
    if (connection != nullptr) g_object_unref(connection);
  }

  void Deliver(const Notice& notice) const {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(desktopEntry.c_str()));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(kUrgencyNormal));
    // Notify (app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    const std::string summary = PlainText(notice.title, kMaxTitleChars, false);
    const std::string body = BodyText(notice.body, bodyMarkup);
    GVariant* args = g_variant_new("(susssasa{sv}i)", appName.c_str(), 0u, desktopEntry.c_str(),
                                   summary.c_str(), body.c_str(), nullptr, &hints, -1);
    g_dbus_connection_call(
        connection, kService, kPath, kService, "Notify", args, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) {
            g_variant_unref(reply);
          } else {
            log::Warn("Desktop notification not shown: {}", error->message);
            g_clear_error(&error);
          }
        },
        nullptr);
  }

  static void Connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* held = static_cast<std::shared_ptr<State>*>(data);
    std::shared_ptr<State> self = std::move(*held);
    delete held;
    GError* error = nullptr;
    self->connection = g_bus_get_finish(result, &error);
    if (self->connection == nullptr) {
      log::Warn("Desktop notifications are off: {}", error->message);
      g_clear_error(&error);
      self->bus = Bus::Off;
      self->waiting.clear();
      return;
    }
    // What the server makes of a body decides how it is written; the notices wait for
    // that answer.
    GDBusConnection* connection = self->connection;
    g_dbus_connection_call(connection, kService, kPath, kService, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                           &State::Capabilities, new std::shared_ptr<State>(std::move(self)));
  }

  static void Capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    auto* held = static_cast<std::shared_ptr<State>*>(data);
    std::shared_ptr<State> self = std::move(*held);
    delete held;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
      GVariant* list = g_variant_get_child_value(reply, 0);
      gsize count = 0;
      const gchar** names = g_variant_get_strv(list, &count);
      self->bodyMarkup = g_strv_contains(names, "body-markup");
      g_free(names);
      g_variant_unref(list);
      g_variant_unref(reply);
    } else {
      log::Debug("Notification server capabilities unknown: {}", error->message);
      g_clear_error(&error);
    }
    self->bus = Bus::Connected;
    std::vector<Notice> waiting;
    waiting.swap(self->waiting);
    if (self->ended) return;
    for (const auto& notice : waiting) self->Deliver(notice);
  }
};

DesktopNotifier::DesktopNotifier(std::string appName, std::string desktopEntry)
    : state_(std::make_shared<State>()) {
  state_->appName = std::move(appName);
  state_->desktopEntry = std::move(desktopEntry);
}

DesktopNotifier::~DesktopNotifier() {
  state_->ended = true;
}

void DesktopNotifier::Send(const Notice& notice) {
  State& state = *state_;
  switch (state.bus) {
    case State::Bus::Off:
      return;
    case State::Bus::Connected:
      state.Deliver(notice);
      return;
    case State::Bus::Connecting:
      state.waiting.push_back(notice);
      return;
    case State::Bus::Unknown:
      break;
  }
  if (!SessionBusKnown()) {
    log::Debug("No session bus: desktop notifications are off");
    state.bus = State::Bus::Off;
    return;
  }
  state.bus = State::Bus::Connecting;
  state.waiting.push_back(notice);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &State::Connected, new std::shared_ptr<State>(state_));
}

}  // namespace vorn::shell
