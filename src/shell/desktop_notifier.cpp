#include "shell/desktop_notifier.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

#include "util/log.h"

namespace vorn::shell {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;
constexpr guchar kUrgencyNormal = 1;

// GLib would start a bus of its own (dbus-launch) when none is known; a notice is not
// worth a new daemon, so only a bus the session already has is used.
bool SessionBusKnown() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime != nullptr && *runtime == '/' &&
         std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::string appName, std::string desktopEntry)
    : appName_(std::move(appName)), desktopEntry_(std::move(desktopEntry)) {}

DesktopNotifier::~DesktopNotifier() {
  if (bus_ != nullptr) g_object_unref(bus_);
}

GDBusConnection* DesktopNotifier::bus() {
  std::lock_guard lock(mu_);
  if (triedBus_) return bus_;
  triedBus_ = true;
  if (!SessionBusKnown()) {
    log::Debug("No session bus: desktop notifications are off");
    return nullptr;
  }
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_ == nullptr) {
    log::Warn("Desktop notifications are off: {}", error->message);
    g_clear_error(&error);
  }
  return bus_;
}

void DesktopNotifier::Send(const Notice& notice) {
  GDBusConnection* connection = bus();
  if (connection == nullptr) return;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(desktopEntry_.c_str()));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(kUrgencyNormal));
  // Notify (app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  GVariant* args = g_variant_new("(susssasa{sv}i)", appName_.c_str(), 0u, desktopEntry_.c_str(),
                                 notice.title.c_str(), notice.body.c_str(), nullptr, &hints, -1);
  g_dbus_connection_call(
      connection, kService, kPath, kService, "Notify", args, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) {
          g_variant_unref(reply);
        } else {
          log::Warn("Desktop notification not shown: {}", error->message);
          g_clear_error(&error);
        }
      },
      nullptr);
}

}  // namespace vorn::shell
