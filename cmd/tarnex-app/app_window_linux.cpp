#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/tarnex-app/app_options.h"
#include "cmd/tarnex-app/app_window.h"
#include "cmd/tarnex-app/home_folders.h"
#include "cmd/tarnex-app/host_functions.h"
#include "cmd/tarnex-app/navigation_rules.h"
#include "cmd/tarnex-app/not_running_page.h"
#include "cmd/tarnex-app/secret_clipboard.h"
#include "cmd/tarnex-app/service_gate.h"
#include "cmd/tarnex-app/text_file.h"
#include "internal/base/json.h"
#include "internal/net/ip_addr.h"
#include "internal/platform/user_desktop.h"

namespace tarn::app {
namespace {

constexpr char kTitle[] = "NEXLOR Tarn";
constexpr int kWidth = 960;
constexpr int kHeight = 640;
// The script message handler the host functions post to.
constexpr char kHandler[] = "tarn";

// How often the window looks for the service while it shows that it is not running.
constexpr guint kServiceLookMs = 1000;
constexpr auto kServiceLookLimit = std::chrono::milliseconds(300);

// Remote Desktop clients that take the address as "/v:ADDRESS", tried in this order.
constexpr const char* kRdpClients[] = {"xfreerdp3", "xfreerdp"};

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using OwnedText = std::unique_ptr<char, GFree<char>>;

// Every request of the web view goes through the gate, whatever proxy the environment or the
// desktop names: the page talks to the service on this PC's loopback address and nothing else.
void UseOnlyTheGate(WebKitWebsiteDataManager* data, const ServiceGate& gate) {
  const std::string uri = gate.ProxyUri();
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(uri.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         proxy);
  webkit_network_proxy_settings_free(proxy);
}

}  // namespace

struct AppWindow::Impl final : Host {
  WindowOptions opts;
  std::string origin;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  SecretClipboard clipboard;
  bool full_screen = false;
  guint service_look = 0;  // the timer that looks for the service; 0: none
  Listener shown_for = Listener::kNone;  // what the window's own page says answers
  std::unique_ptr<ServiceGate> gate;  // the web view's only way out

  ~Impl() override {
    gate.reset();  // no more calls of OnNotTheService
    if (service_look != 0) g_source_remove(service_look);
  }

  // --- the window and its web view -------------------------------------------------------

  base::Result<void> Build() {
    auto started = ServiceGate::Start(ServiceAddress(), [this] {
      g_idle_add(&Impl::OnNotTheService, this);
    });
    if (!started) return base::Fail(started.error());
    gate = std::move(*started);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    GdkGeometry least{};
    least.min_width = kWidth;
    least.min_height = kHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &least, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_icon_name(GTK_WINDOW(window), "nexlor-tarn");
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<Impl*>(self)->window = nullptr;
                       if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     this);

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", opts.data_folder.c_str(), "base-cache-directory",
        (opts.data_folder + "/cache").c_str(), nullptr);
    UseOnlyTheGate(data, *gate);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, !opts.probe_script.empty());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    AddScript(content, HostFunctionsForThisOrigin(), WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
    if (!opts.probe_script.empty()) {
      AddScript(content, opts.probe_script, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::tarn",
                     G_CALLBACK(&Impl::OnHostCall), this);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, "settings", settings,
                                        nullptr));
    g_object_unref(context);
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::OnDecidePolicy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::OnCreate), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(&Impl::OnLoadFailed), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::OnPermission), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*,
                                                        GdkEvent*, WebKitHitTestResult*,
                                                        gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    return {};
  }

  // The host functions are defined only in a document of the local page's own origin.
  std::string HostFunctionsForThisOrigin() const {
    return "if (location.origin === " + base::json::Encode(origin) + ") {\n" +
           HostFunctionScript(kHandler) + "}\n";
  }

  static void AddScript(WebKitUserContentManager* content, const std::string& source,
                        WebKitUserScriptInjectionTime when) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  void Run() {
    LoadPageFromTheService();
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    gtk_window_present(GTK_WINDOW(window));
    gtk_main();
  }

  // --- while the service is not running ---------------------------------------------------

  // The page comes only from the service: while another account's program holds its address
  // (the service being down), the window shows its own page rather than that program's.
  void LoadPageFromTheService() {
    const Listener who = WhoListens(ServiceAddress(), kServiceLookLimit);
    if (who == Listener::kService) {
      webkit_web_view_load_uri(view, opts.page_address.c_str());
    } else {
      ShowNotRunning(who);
    }
  }

  // The page cannot load without the service: the window says so and what to do, and loads
  // the page as soon as the service accepts connections.
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                               gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // The connection's own error (refused, reset) comes in the network library's terms;
    // only a load the window or the user stopped is not the service's absence.
    const bool stopped = !error || error->domain == WEBKIT_POLICY_ERROR ||
                         g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    const bool no_service = !stopped && OriginOf(failing_uri ? failing_uri : "") == impl->origin;
    if (!no_service) return FALSE;
    impl->ShowNotRunning(Listener::kNone);
    return TRUE;
  }

  // The gate met another account's listener on the service's address: the page goes at
  // once, and comes back once the service answers there again.
  static gboolean OnNotTheService(gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->view != nullptr && impl->service_look == 0) impl->ShowNotRunning(Listener::kOther);
    return G_SOURCE_REMOVE;
  }

  void ShowNotRunning(Listener who) {
    shown_for = who == Listener::kOther ? Listener::kOther : Listener::kNone;
    webkit_web_view_load_html(
        view, NotRunningPage(ServiceAddress(), shown_for == Listener::kOther).c_str(), nullptr);
    if (service_look != 0) return;
    service_look = g_timeout_add(kServiceLookMs, +[](gpointer self) -> gboolean {
      auto* impl = static_cast<Impl*>(self);
      const Listener who = WhoListens(impl->ServiceAddress(), kServiceLookLimit);
      if (who != Listener::kService) {
        if (who != impl->shown_for) impl->ShowNotRunning(who);
        return G_SOURCE_CONTINUE;
      }
      impl->service_look = 0;
      webkit_web_view_load_uri(impl->view, impl->opts.page_address.c_str());
      return G_SOURCE_REMOVE;
    }, this);
  }

  // "127.0.0.1:41821" of "http://127.0.0.1:41821".
  std::string ServiceAddress() const { return origin.substr(origin.find("://") + 3); }

  // --- where the page may go -------------------------------------------------------------

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Nothing is downloaded into the window's folders behind the user's back.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (impl->Navigate(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // window.open: the window makes no second window.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    static_cast<Impl*>(self)->Navigate(action, true);
    return nullptr;
  }

  // Whether the navigation loads in the window; one that does not is handed to the user's
  // browser or dropped.
  bool Navigate(WebKitNavigationAction* action, bool new_window) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    switch (DecideNavigation(origin, uri ? uri : "", CauseOf(action, new_window))) {
      case Navigation::kStay:
        if (!new_window) return OfTheService(uri ? uri : "");
        // A page of its own asked for in a new window goes to the browser like any other.
        [[fallthrough]];
      case Navigation::kBrowser:
        if (IsExternalAddress(uri)) (void)platform::OpenInBrowser(uri);
        return false;
      case Navigation::kRefuse:
        return false;
    }
    return false;
  }

  // Whether a document that stays in the window may load: one of the page's origin only while
  // the service is what answers there. Otherwise the window's own page says why, once the
  // engine is done with this decision.
  bool OfTheService(std::string_view uri) {
    if (OriginOf(uri) != origin) return true;  // a blank document
    const Listener who = WhoListens(ServiceAddress(), kServiceLookLimit);
    if (who == Listener::kService) return true;
    shown_for = who;
    g_idle_add(+[](gpointer self) -> gboolean {
      auto* impl = static_cast<Impl*>(self);
      impl->ShowNotRunning(impl->shown_for);
      return G_SOURCE_REMOVE;
    }, this);
    return false;
  }

  // An inner frame's document loads as "other": only links and new windows count as opened.
  static NavigationCause CauseOf(WebKitNavigationAction* action, bool new_window) {
    if (webkit_navigation_action_is_redirect(action)) return NavigationCause::kRedirect;
    if (new_window ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      return NavigationCause::kOpened;
    }
    return NavigationCause::kLoaded;
  }

  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
    return FALSE;  // the engine's default answer
  }

  // --- calls from the page ---------------------------------------------------------------

  static gboolean OnHostCall(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // The window never loads another origin (above); a document that is not the page's own
    // still gets no answer but a refusal.
    const char* shown = webkit_web_view_get_uri(impl->view);
    if (OriginOf(shown ? shown : "") != impl->origin) {
      webkit_script_message_reply_return_error_message(reply, "host functions answer only the local page");
      return TRUE;
    }
    OwnedText text(jsc_value_to_json(value, 0));
    auto message = base::json::Parse(text ? text.get() : "");
    if (!message) {
      webkit_script_message_reply_return_error_message(reply, message.error().Text().c_str());
      return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    CallHostFunction(*impl, *message, [reply, context](base::Result<boost::json::value> result) {
      if (result) {
        const std::string json = base::json::Write(*result);
        JSCValue* answer = jsc_value_new_from_json(context, json.c_str());
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error().Text().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
    return TRUE;
  }

  // --- the host functions ----------------------------------------------------------------

  void OpenExternal(const std::string& url) override {
    if (IsExternalAddress(url)) (void)platform::OpenInBrowser(url);
  }

  // The antivirus care of this system lives in the page's own antivirus view.
  base::Result<void> OpenWindowsSecurity() override {
    webkit_web_view_evaluate_javascript(
        view, "typeof show === 'function' && show('av')", -1, nullptr, nullptr, nullptr, nullptr,
        nullptr);
    return {};
  }

  // Without a Remote Desktop client installed nothing happens, as for a host name.
  void OpenRdp(const std::string& address) override {
    if (!net::ParseAddr(address)) return;
    for (const char* client : kRdpClients) {
      if (platform::StartReaped({client, "/v:" + address})) return;
    }
  }

  void PickFolder(const std::string& title,
                  std::function<void(base::Result<std::string>)> done) override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.empty() ? "Choose a folder" : title.c_str(), GTK_WINDOW(window),
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL, "_Select",
        GTK_RESPONSE_ACCEPT, nullptr);
    RunDialog(dialog, [done = std::move(done)](GtkWidget* d, bool accepted) {
      OwnedText path(accepted ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)) : nullptr);
      if (!path) return done(base::Fail(base::Error("no folder was chosen")));
      done(std::string(path.get()));
    });
  }

  std::optional<std::vector<HomeFolder>> HomeFolders() override { return UserHomeFolders(); }

  void SetFullScreen(bool on) override {
    if (on == full_screen) return;
    GtkWindow* w = GTK_WINDOW(window);
    if (on) {
      GdkWindow* gdk = gtk_widget_get_window(window);
      if (!gdk) return;
      GdkScreen* screen = gtk_window_get_screen(w);
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      const int monitor = gdk_screen_get_monitor_at_window(screen, gdk);
      G_GNUC_END_IGNORE_DEPRECATIONS
      gtk_window_fullscreen_on_monitor(w, screen, monitor);
    } else {
      // The window manager puts back the size, place and maximised state it had.
      gtk_window_unfullscreen(w);
    }
    full_screen = on;
  }

  void QuitApp() override {
    g_idle_add(+[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }

  bool CopySecret(const std::string& text) override { return clipboard.Copy(text); }

  void SaveTextFile(const std::string& name, const std::string& text,
                    std::function<void(bool)> done) override {
    const std::string safe = SafeFileName(name);
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Save", GTK_WINDOW(window),
                                                    GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Save",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, safe.c_str());
    const FileFilter f = SaveFilter(safe);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.label.c_str());
    gtk_file_filter_add_pattern(filter, f.pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    RunDialog(dialog, [text, done = std::move(done)](GtkWidget* d, bool accepted) {
      OwnedText path(accepted ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)) : nullptr);
      done(path && *path.get() && WriteTextFile(path.get(), text).has_value());
    });
  }

  // Shows a modal dialog over the window and calls `closed` once it is answered or closed;
  // the page's call stays open until then.
  void RunDialog(GtkWidget* dialog, std::function<void(GtkWidget*, bool accepted)> closed) {
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    auto* owned = new std::function<void(GtkWidget*, bool)>(std::move(closed));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer fn) {
          auto* closed = static_cast<std::function<void(GtkWidget*, bool)>*>(fn);
          (*closed)(GTK_WIDGET(d), response == GTK_RESPONSE_ACCEPT);
          *closed = nullptr;  // answered once; the dialog goes next
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        owned,
        +[](gpointer fn, GClosure*) { delete static_cast<std::function<void(GtkWidget*, bool)>*>(fn); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  }
};

base::Result<std::unique_ptr<AppWindow>> AppWindow::Create(const WindowOptions& opts) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::Fail(base::Error("window: cannot open the display"));
  }
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  impl->origin = OriginOf(opts.page_address);
  if (auto built = impl->Build(); !built) return base::Fail(built.error());
  return std::unique_ptr<AppWindow>(new AppWindow(std::move(impl)));
}

AppWindow::AppWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AppWindow::~AppWindow() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

void AppWindow::Run() { impl_->Run(); }

}  // namespace tarn::app
