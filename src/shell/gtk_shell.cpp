#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/bridge.h"
#include "shell/call_dispatcher.h"
#include "shell/desktop_notifier.h"
#include "shell/exit_sequence.h"
#include "shell/main_loop_jobs.h"
#include "shell/shell.h"
#include "shell/status_icon.h"
#include "util/build.h"
#include "util/log.h"
#include "util/semver.h"

namespace vorn::shell {
namespace {

constexpr const char* kScheme = "vorn";
constexpr const char* kOrigin = "vorn://app";
constexpr const char* kStartPage = "vorn://app/";
constexpr const char* kHandlerName = "vorn";
// How long a start without a window waits for a status icon host.
constexpr guint kHostWaitSeconds = 10;

bool IsOwnPage(const char* uri) {
  return uri != nullptr && g_str_has_prefix(uri, kOrigin) &&
         (uri[strlen(kOrigin)] == '/' || uri[strlen(kOrigin)] == '\0');
}

class GtkShell;

class GtkShellContext : public ShellContext, public std::enable_shared_from_this<GtkShellContext> {
 public:
  GtkShellContext(GtkShell* shell, std::shared_ptr<MainLoopJobs> jobs)
      : shell_(shell), jobs_(std::move(jobs)) {}
  void EmitEvent(const std::string& name, const std::vector<nlohmann::json>& payload) override;
  void OpenURL(const std::string& url) override;
  void Present(const std::string& startupID) override;
  void Notify(const Notice& notice) override;
  void SetStatusMenu(StatusMenu menu) override;
  void SetCloseToTray(bool enabled) override { closeToTray_.store(enabled); }
  bool HasStatusIcon() const override { return statusShown_.load(); }
  void Detach() { alive_.store(false); }

 private:
  // Read only on the main loop and only while alive_: the shell outlives its loop.
  GtkShell* shell_;
  std::shared_ptr<MainLoopJobs> jobs_;
  std::atomic<bool> alive_{true};
  std::atomic<bool> closeToTray_{true};
  std::atomic<bool> statusShown_{false};  // set on the main loop
  friend class GtkShell;
};

class GtkShell : public WindowShell {
 public:
  util::Status Run(const Options& options) override;

  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;

 private:
  static void ServeScheme(WebKitURISchemeRequest* request, gpointer data);
  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data);
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer data);

  void BuildWindow();
  // Starts the end (see shell.h); on the main thread, any number of times.
  void BeginClose();
  void StartStatusIcon();
  // Hides the window for a close while the status icon stays; false when the close must
  // end the program instead.
  bool CloseToTray();
  void OnStatusHost(bool shown);

  const Options* options_ = nullptr;
  bool visible_ = true;   // as last told to onVisibilityChanged
  bool closing_ = false;  // main thread only
  std::shared_ptr<MainLoopJobs> jobs_;
  std::shared_ptr<Bridge> bridge_;
  std::unique_ptr<CallDispatcher> calls_;
  std::unique_ptr<DesktopNotifier> notifier_;
  std::unique_ptr<StatusIcon> statusIcon_;
  bool waitingForHost_ = false;  // started hidden; a host may still come
  std::shared_ptr<GtkShellContext> context_;
  std::thread startup_;
  std::thread closer_;
  friend class GtkShellContext;
};

void GtkShellContext::EmitEvent(const std::string& name,
                                const std::vector<nlohmann::json>& payload) {
  std::string script = Bridge::EventScript(name, payload);
  jobs_->Post([self = shared_from_this(), script] {
    if (!self->alive_.load() || self->shell_->view == nullptr) return;
    webkit_web_view_evaluate_javascript(self->shell_->view, script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void GtkShellContext::OpenURL(const std::string& url) {
  // The launch may have to ask the desktop over D-Bus which browser to start: the window
  // keeps answering meanwhile.
  jobs_->Post([url] {
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
            // The address may carry a sign-in code: only the reason is logged.
            log::Warn("Failed to open an address in the browser: {}",
                      error != nullptr ? error->message : "unknown error");
            g_clear_error(&error);
          }
        },
        nullptr);
  });
}

void GtkShellContext::Present(const std::string& startupID) {
  jobs_->Post([self = shared_from_this(), startupID] {
    // A window hidden for the program's end stays hidden.
    if (!self->alive_.load() || self->shell_->closing_) return;
    GtkWidget* window = self->shell_->window;
    if (window == nullptr) return;
    // The launch's start-up id carries the time of the user's click, which lets the
    // window manager raise the window instead of only flagging it.
    if (!startupID.empty()) gtk_window_set_startup_id(GTK_WINDOW(window), startupID.c_str());
    gtk_window_present(GTK_WINDOW(window));
  });
}

void GtkShellContext::Notify(const Notice& notice) {
  jobs_->Post([self = shared_from_this(), notice] {
    // The user ended the program: what its end stops is no news to them.
    if (!self->alive_.load() || self->shell_->closing_) return;
    GtkWidget* window = self->shell_->window;
    if (window == nullptr) return;
    GdkWindow* surface = gtk_widget_get_window(window);
    bool iconified =
        surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (gtk_widget_get_visible(window) && !iconified && gtk_window_is_active(GTK_WINDOW(window)))
      return;
    self->shell_->notifier_->Send(notice);
  });
}

void GtkShellContext::SetStatusMenu(StatusMenu menu) {
  jobs_->Post([self = shared_from_this(), menu = std::move(menu)] {
    if (!self->alive_.load() || self->shell_->closing_ || !self->shell_->statusIcon_) return;
    self->shell_->statusIcon_->Show(menu);
  });
}

void GtkShell::ServeScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!IsOwnPage(uri) || self->options_->assets == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  auto asset = FindForRequest(*self->options_->assets, path);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The data is static for the life of the program: no copy needed.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
  std::string mime(asset->mimeType);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->data.size()),
                                   mime.c_str());
  g_object_unref(stream);
}

gboolean GtkShell::OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* uri = webkit_web_view_get_uri(self->view);
  if (!IsOwnPage(uri)) {
    webkit_script_message_reply_return_error_message(reply, "bridge: call refused");
    return TRUE;
  }
  char* text = jsc_value_to_json(value, 0);
  nlohmann::json message = nlohmann::json::parse(text != nullptr ? text : "null", nullptr, false);
  g_free(text);
  webkit_script_message_reply_ref(reply);
  JSCContext* jsContext = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  self->calls_->Submit(std::move(message), [jobs = self->jobs_, reply, jsContext](
                                               util::Result<nlohmann::ordered_json> result) {
    std::string answer =
        result ? result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
               : result.error().Text();
    bool ok = result.has_value();
    // Dropped once the loop has ended: the reply and the context are then left unreleased.
    jobs->Post([reply, jsContext, answer, ok] {
      if (ok) {
        JSCValue* js = jsc_value_new_from_json(jsContext, answer.c_str());
        webkit_script_message_reply_return_value(reply, js);
        g_object_unref(js);
      } else {
        webkit_script_message_reply_return_error_message(reply, answer.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsContext);
    });
  });
  return TRUE;
}

gboolean GtkShell::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // The window only ever shows the embedded page; other addresses open through OpenURL.
    if (!IsOwnPage(uri) && !g_str_has_prefix(uri, "about:")) {
      log::Warn("Blocked navigation away from the application page");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// WebDriver asked for a session: describe the program and hand it the window's view
// whenever it asks for a browsing context. WebKit accepts only a view created as
// controlled by automation, which Run does in this mode.
void GtkShell::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->options_->programName.empty()
                                             ? "vorn-desktop"
                                             : self->options_->programName.c_str());
  if (auto version = util::ParseSemVer(build::Version()))
    webkit_application_info_set_version(info, version->major, version->minor, version->patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     return static_cast<GtkShell*>(data)->view;
                   }),
                   self);
  log::Info("Automation session started");
}

void GtkShell::BuildWindow() {
  const Options& options = *options_;
  WebKitWebContext* webContext = webkit_web_context_new();
  // The page shows what the service sends: its web process runs in bubblewrap's sandbox,
  // with no view of the user's files or network beyond what WebKit hands it.
  webkit_web_context_set_sandbox_enabled(webContext, TRUE);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(webContext, TRUE);
    g_signal_connect(webContext, "automation-started", G_CALLBACK(&GtkShell::OnAutomationStarted),
                     this);
  }
  webkit_web_context_register_uri_scheme(webContext, kScheme, &GtkShell::ServeScheme, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(webContext);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::vorn",
                   G_CALLBACK(&GtkShell::OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);
  const char* allow[] = {"vorn://app/*", nullptr};
  WebKitUserScript* tokenScript =
      webkit_user_script_new(bridge_->TokenScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, tokenScript);
  webkit_user_script_unref(tokenScript);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext,
                                      "user-content-manager", content,
                                      "is-controlled-by-automation", options.automation, nullptr));
  g_object_unref(content);
  g_object_unref(webContext);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, options.openInspectorOnStartup);
  // A few cards and dialogs draw fine in software; the compositor's GL context and
  // buffers cost the web process about a third of its memory and bring nothing here.
  // A window driven by WebDriver keeps the compositor: without it the driver's commands
  // never find the page ready.
  if (!options.automation) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::OnDecidePolicy), this);
  // The browser's menu (reload, back, inspect) has no place in the program's window; it
  // stays for debugging.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer data) -> gboolean {
                     return !static_cast<GtkShell*>(data)->options_->openInspectorOnStartup;
                   }),
                   this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  // An installed program takes its icon from the icon theme, as the desktop's launcher
  // does (Wayland shows only that one); one run from its build folder has the embedded
  // image.
  const std::string iconName = options.programName.empty() ? "vorn-desktop" : options.programName;
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), iconName.c_str())) {
    gtk_window_set_icon_name(GTK_WINDOW(window), iconName.c_str());
  } else if (!options.icon.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, options.icon.data(), options.icon.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(window), gdk_pixbuf_loader_get_pixbuf(loader));
    }
    g_object_unref(loader);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Closing hides the window and, unless the program goes on behind its status icon,
  // begins the end; the window itself goes last.
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkShell*>(data);
                     if (!self->CloseToTray()) self->BeginClose();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<GtkShell*>(data);
                     self->view = nullptr;
                     self->window = nullptr;
                     self->BeginClose();
                   }),
                   this);
  // Minimised or hidden, nobody sees the page: the core stops sending what only the page
  // would show.
  g_signal_connect(
      window, "window-state-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        const bool visible = (event->new_window_state &
                              (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0;
        if (visible != self->visible_) {
          self->visible_ = visible;
          log::Debug("The window is {}", visible ? "in sight" : "out of sight");
          if (self->options_->onVisibilityChanged) self->options_->onVisibilityChanged(visible);
        }
        return FALSE;
      }),
      this);
  // WebDriver ends its session by closing the browsing context; the program then ends
  // the ordinary way, stop hook included.
  if (options.automation) {
    // The driver waits for the browsing context to go, not merely to be hidden: the
    // window goes at once here, and what is posted for it meanwhile finds it gone.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       log::Info("Automation closed the window");
                       auto* self = static_cast<GtkShell*>(data);
                       self->BeginClose();
                       if (self->window != nullptr) gtk_widget_destroy(self->window);
                     }),
                     this);
  }
  // A session logout or `kill` ends the program the ordinary way, so the stop hook runs.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        +[](gpointer data) -> gboolean {
          static_cast<GtkShell*>(data)->BeginClose();
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  webkit_web_view_load_uri(view, kStartPage);
  if (options.startHidden) {
    gtk_widget_show_all(GTK_WIDGET(view));
    visible_ = false;
    if (options.onVisibilityChanged) options.onVisibilityChanged(false);
  } else {
    gtk_widget_show_all(window);
  }
  if (options.openInspectorOnStartup)
    webkit_web_inspector_show(webkit_web_view_get_inspector(view));
}

void GtkShell::BeginClose() {
  if (closing_) return;
  closing_ = true;
  if (window != nullptr) gtk_widget_hide(window);
  if (statusIcon_) statusIcon_->Hide();
  closer_ = std::thread([this] {
    RunExitSequence(*options_, calls_.get(), context_, startup_);
    jobs_->Post([] { gtk_main_quit(); });
  });
}

void GtkShell::StartStatusIcon() {
  StatusIcon::Handlers handlers;
  handlers.open = [this] { context_->Present(""); };
  handlers.quit = [this] {
    log::Info("Quit from the status icon's menu");
    BeginClose();
  };
  handlers.run = [this](std::function<void()> call) { calls_->Run(std::move(call)); };
  handlers.openURL = [this](const std::string& url) { context_->OpenURL(url); };
  handlers.hostChanged = [this](bool shown) { OnStatusHost(shown); };
  const std::string name = options_->programName.empty() ? "vorn-desktop" : options_->programName;
  statusIcon_ = std::make_unique<StatusIcon>(name, options_->icon, std::move(handlers));
  if (!options_->startHidden || gtk_widget_get_visible(window)) return;
  // At log-in the panel may come up after the program: its host is given a while before
  // the window shows after all.
  waitingForHost_ = true;
  g_timeout_add_seconds(
      kHostWaitSeconds,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        self->waitingForHost_ = false;
        if (!self->context_->statusShown_.load()) self->OnStatusHost(false);
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkShell::OnStatusHost(bool shown) {
  context_->statusShown_.store(shown);
  if (shown || waitingForHost_ || closing_ || window == nullptr || gtk_widget_get_visible(window))
    return;
  // Nothing would be left on screen to reach the program by.
  log::Info("The window shows: no status icon host is there");
  gtk_window_present(GTK_WINDOW(window));
}

bool GtkShell::CloseToTray() {
  if (closing_ || window == nullptr || !context_->statusShown_.load() ||
      !context_->closeToTray_.load()) {
    return false;
  }
  log::Info("The window is hidden; the program goes on behind its status icon");
  gtk_widget_hide(window);
  if (options_->onClosedToTray) calls_->Run(options_->onClosedToTray);
  return true;
}

util::Status GtkShell::Run(const Options& options) {
  options_ = &options;
  if (!options.programName.empty()) g_set_prgname(options.programName.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return util::Fail("failed to open a display for the window");

  jobs_ = MainLoopJobs::Create();
  bridge_ = std::make_shared<Bridge>(options.bind, Bridge::NewToken());
  calls_ = std::make_unique<CallDispatcher>(bridge_, CallDispatcher::Lanes{});
  notifier_ = std::make_unique<DesktopNotifier>(
      options.title, options.programName.empty() ? "vorn-desktop" : options.programName);
  context_ = std::make_shared<GtkShellContext>(this, jobs_);
  BuildWindow();
  StartStatusIcon();

  // The start hook may emit at once: it starts only when the loop runs, so nothing it
  // posts can find the window's loop not yet there.
  jobs_->Post([this] {
    if (closing_ || !options_->onStartup) return;
    startup_ = std::thread([this] { options_->onStartup(context_); });
  });

  gtk_main();

  // The exit sequence has run (it ends the loop as its last step).
  jobs_->End();
  context_->Detach();
  statusIcon_.reset();
  if (closer_.joinable()) closer_.join();
  if (window != nullptr) gtk_widget_destroy(window);
  return util::Ok();
}

}  // namespace

std::unique_ptr<WindowShell> NewGtkShell() {
  return std::make_unique<GtkShell>();
}

}  // namespace vorn::shell
