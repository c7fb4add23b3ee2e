#include "shell/status_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>

#include "shell/session_bus.h"
#include "util/log.h"

namespace vorn::shell {
namespace {

// Hosts scale the image to the panel; drawn large enough for a high-density panel.
constexpr int kIconSize = 128;

// The looks, in the order of StatusMenu::Look.
constexpr std::array<const char*, 3> kLookSuffix = {"idle", "running", "attention"};

GdkPixbuf* Decode(const std::vector<unsigned char>& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* image = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    image = gdk_pixbuf_scale_simple(gdk_pixbuf_loader_get_pixbuf(loader), kIconSize, kIconSize,
                                    GDK_INTERP_BILINEAR);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return image;
}

// The program's icon grey (nothing runs), as it is (something runs), or with an amber dot
// cut into its lower right corner (something needs a look).
bool DrawLook(GdkPixbuf* image, StatusMenu::Look look, const std::string& path) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize);
  cairo_t* cr = cairo_create(surface);
  GdkPixbuf* source = image;
  if (look == StatusMenu::Look::Idle) {
    source = gdk_pixbuf_copy(image);
    gdk_pixbuf_saturate_and_pixelate(image, source, 0.0f, FALSE);
  }
  gdk_cairo_set_source_pixbuf(cr, source, 0, 0);
  cairo_paint(cr);
  if (source != image) g_object_unref(source);
  if (look == StatusMenu::Look::Attention) {
    const double centre = kIconSize * 0.76;
    const double radius = kIconSize * 0.2;
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_arc(cr, centre, centre, radius + kIconSize * 0.05, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_rgb(cr, 0xf5 / 255.0, 0x9e / 255.0, 0x0b / 255.0);
    cairo_arc(cr, centre, centre, radius, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

}  // namespace

struct StatusIcon::Impl {
  Handlers handlers;
  std::string programName;
  GDBusConnection* bus = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // A folder of the program's own with the looks' images, which the host reads.
  std::string iconDir;
  bool shown = false;

  // What a click on one entry does; owned by the entry's widget.
  struct Action {
    Impl* impl;
    std::function<void()> call;
    std::string copy;
    std::string open;
    bool quit = false;
    bool present = false;
  };

  ~Impl() {
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (indicator != nullptr) g_object_unref(indicator);
    if (bus != nullptr) g_object_unref(bus);
    if (!iconDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(iconDir, ec);
    }
  }

  std::string LookName(StatusMenu::Look look) const {
    return programName + "-tray-" + kLookSuffix[static_cast<std::size_t>(look)];
  }

  bool DrawLooks(const std::vector<unsigned char>& png) {
    GdkPixbuf* image = Decode(png);
    if (image == nullptr) return false;
    std::string folder = std::string(g_get_user_runtime_dir()) + "/" + programName + "-tray-XXXXXX";
    bool drawn = g_mkdtemp_full(folder.data(), 0700) != nullptr;
    if (drawn) {
      iconDir = folder;
      for (auto look :
           {StatusMenu::Look::Idle, StatusMenu::Look::Running, StatusMenu::Look::Attention}) {
        drawn = drawn && DrawLook(image, look, iconDir + "/" + LookName(look) + ".png");
      }
    }
    g_object_unref(image);
    return drawn;
  }

  static void OnActivate(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<Action*>(data);
    Impl* impl = action->impl;
    // Handlers only post what changes the menu, so the entry outlives this call.
    if (action->quit) {
      impl->handlers.quit();
    } else if (action->present) {
      impl->handlers.open();
    } else if (action->call) {
      impl->handlers.run(action->call);
    } else if (!action->copy.empty()) {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), action->copy.c_str(), -1);
    } else if (!action->open.empty()) {
      impl->handlers.openURL(action->open);
    }
  }

  GtkWidget* Entry(const std::string& label, bool enabled, Action* action) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    gtk_widget_set_sensitive(item, enabled);
    if (action != nullptr) {
      action->impl = this;
      g_signal_connect_data(
          item, "activate", G_CALLBACK(&Impl::OnActivate), action,
          +[](gpointer data, GClosure*) { delete static_cast<Action*>(data); }, GConnectFlags(0));
    }
    return item;
  }

  void Fill(GtkWidget* shell, const std::vector<StatusMenuItem>& items) {
    for (const auto& entry : items) {
      GtkWidget* item = nullptr;
      if (!entry.submenu.empty()) {
        item = Entry(entry.label, entry.enabled, nullptr);
        GtkWidget* submenu = gtk_menu_new();
        Fill(submenu, entry.submenu);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
      } else {
        item =
            Entry(entry.label, entry.enabled, new Action{this, entry.call, entry.copy, entry.open});
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
    }
  }
};

StatusIcon::StatusIcon(const std::string& programName, const std::vector<unsigned char>& icon,
                       Handlers handlers)
    : impl_(std::make_unique<Impl>()) {
  impl_->handlers = std::move(handlers);
  impl_->programName = programName;
  // GLib would start a bus of its own for the library, which would outlive the program.
  // The library reuses the process's one connection to the bus, made here.
  GError* error = nullptr;
  GDBusConnection* bus =
      SessionBusKnown() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
  if (bus == nullptr) {
    log::Info("No session bus: no status icon{}{}", error != nullptr ? ": " : "",
              error != nullptr ? error->message : "");
    g_clear_error(&error);
    impl_->handlers.hostChanged(false);
    return;
  }
  impl_->bus = bus;
  if (!impl_->DrawLooks(icon)) log::Warn("The status icon's images could not be drawn");

  // The library's stand-in where no host is, an old-style tray icon, would put the menu
  // where the program cannot tell whether anybody sees it; closing the window must then
  // end the program, so there is no icon at all.
  auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  klass->fallback = nullptr;
  klass->unfallback = nullptr;
  g_type_class_unref(klass);

  const std::string idle = impl_->LookName(StatusMenu::Look::Idle);
  impl_->indicator = app_indicator_new(programName.c_str(), idle.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl_->iconDir.empty())
    app_indicator_set_icon_theme_path(impl_->indicator, impl_->iconDir.c_str());
  g_signal_connect(impl_->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->shown = connected != FALSE;
                     log::Info("{} status icon host shows the program's icon",
                               impl->shown ? "A" : "No");
                     impl->handlers.hostChanged(impl->shown);
                   }),
                   impl_.get());
  impl_->menu = gtk_menu_new();
  g_object_ref_sink(impl_->menu);
  Show(StatusMenu{});
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

StatusIcon::~StatusIcon() = default;

void StatusIcon::Hide() {
  if (impl_->indicator != nullptr)
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
}

bool StatusIcon::Shown() const {
  return impl_->shown;
}

void StatusIcon::Show(const StatusMenu& menu) {
  if (impl_->indicator == nullptr) return;
  const std::string look = impl_->LookName(menu.look);
  app_indicator_set_icon_full(impl_->indicator, look.c_str(), "Vorn");
  // The library exports no tooltip of its own; hosts show the title in its place.
  app_indicator_set_title(impl_->indicator, menu.tooltip.empty() ? "Vorn" : menu.tooltip.c_str());

  // The menu stays the one object the library exports; its entries are made anew.
  GList* old = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
  for (GList* it = old; it != nullptr; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
  g_list_free(old);
  impl_->Fill(impl_->menu, menu.items);
  Impl::Action* open = new Impl::Action{impl_.get(), {}, {}, {}};
  open->present = true;
  gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), impl_->Entry("Открыть Vorn", true, open));
  gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), gtk_separator_menu_item_new());
  Impl::Action* quit = new Impl::Action{impl_.get(), {}, {}, {}};
  quit->quit = true;
  gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), impl_->Entry("Выйти", true, quit));
  gtk_widget_show_all(impl_->menu);
}

}  // namespace vorn::shell
