#include "cmd/tarnex-tray/desktop_shell.h"

#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <langinfo.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/base/files.h"
#include "internal/platform/user_desktop.h"

namespace tarn::tray {

namespace {

// The icon sizes written for the desktop to pick from.
constexpr int kIconSizes[] = {16, 20, 24, 32, 48, 64};
constexpr const char* kTitle = "NEXLOR Tarn";

std::string IconName(std::string_view name) { return "nexlor-tarn-" + std::string(name); }

// Runs fn on the main thread and waits for its result.
template <class F>
auto OnMain(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  struct Job {
    F fn;
    std::promise<R> done;
  };
  auto* job = new Job{std::move(fn), {}};
  auto result = job->done.get_future();
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        if constexpr (std::is_void_v<R>) {
          job->fn();
          job->done.set_value();
        } else {
          job->done.set_value(job->fn());
        }
        delete job;
        return G_SOURCE_REMOVE;
      },
      job);
  return result.get();
}

// Runs fn on the main thread later; does not wait.
void Post(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* job = static_cast<std::function<void()>*>(data);
        (*job)();
        delete job;
        return G_SOURCE_REMOVE;
      },
      job);
}

GtkWidget* NewDialog(const std::string& title, const std::string& ok_label) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons(title.c_str(), nullptr, GTK_DIALOG_MODAL,
                                                  "Cancel", GTK_RESPONSE_CANCEL,
                                                  ok_label.c_str(), GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return dialog;
}

GtkWidget* NewEntry(const std::string& text, bool secret) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
  gtk_entry_set_visibility(GTK_ENTRY(entry), !secret);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_widget_set_hexpand(entry, TRUE);
  return entry;
}

// The tray's texts are UTF-8. GTK hands window titles to the window manager also in the
// characters of the locale, and leaves that form out where the locale's characters cannot
// hold them (the POSIX locale of a shell without LANG): the tray takes the caller's locale
// with UTF-8 characters instead, so its dialogs carry their titles in every form.
void UseUtf8Characters() {
  gtk_disable_setlocale();
  if (std::setlocale(LC_ALL, "") == nullptr) std::setlocale(LC_ALL, "C");
  if (std::string_view(nl_langinfo(CODESET)) != "UTF-8") std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace

struct DesktopShell::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string icon_folder;
  std::function<void(Event)> on_click;
  std::function<void()> on_display_lost;
  std::atomic<bool> quit{false};

  // The widgets, one per model item, and the model as last shown (main thread only).
  std::vector<GtkWidget*> widgets;
  std::vector<gulong> handlers;
  std::optional<Menu> shown;

  // The newest model that waits to be shown.
  std::mutex pending_mu;
  std::optional<Menu> pending;

  // The dialogs open now, innermost last, and whether Quit has closed them (main thread only).
  std::vector<GtkDialog*> open_dialogs;
  bool closing = false;

  // Shows the dialog and waits for its answer: whether it was OK. After Quit, no dialog opens.
  bool RunDialog(GtkWidget* dialog);
  void CloseDialogsAndQuit();
  // Quit from the main thread: the menu's, or a request to end (the end of a desktop
  // sign-in sends one) that takes the same way out.
  void QuitOnce();
  static gboolean OnEndSignal(gpointer data);

  void Build(const Menu& model);
  void Apply(const Menu& model);
  void ApplyItem(size_t i, const MenuItem& item, bool force);
  static void Activated(GtkMenuItem* widget, gpointer data);
};

bool DesktopShell::Impl::RunDialog(GtkWidget* dialog) {
  if (closing) return false;
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  open_dialogs.push_back(GTK_DIALOG(dialog));
  const bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
  std::erase(open_dialogs, GTK_DIALOG(dialog));
  return ok;
}

// A dialog runs a loop of its own inside the desktop loop, which ends only after it: each is
// answered as if closed, so that Quit does not wait for the user to close them.
void DesktopShell::Impl::CloseDialogsAndQuit() {
  closing = true;
  for (GtkDialog* dialog : open_dialogs) gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
  gtk_main_quit();
}

void DesktopShell::Impl::Build(const Menu& model) {
  widgets.assign(model.items.size(), nullptr);
  handlers.assign(model.items.size(), 0);
  for (size_t i = 0; i < model.items.size(); i++) {
    const MenuItem& item = model.items[i];
    GtkWidget* widget = item.separator   ? gtk_separator_menu_item_new()
                        : item.checkable ? gtk_check_menu_item_new_with_label(item.title.c_str())
                                         : gtk_menu_item_new_with_label(item.title.c_str());
    widgets[i] = widget;
    GtkWidget* parent = menu;
    if (item.parent >= 0) {
      GtkWidget* holder = widgets[item.parent];
      parent = gtk_menu_item_get_submenu(GTK_MENU_ITEM(holder));
      if (parent == nullptr) {
        parent = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(holder), parent);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(parent), widget);
    if (!item.event.empty()) {
      g_object_set_data(G_OBJECT(widget), "tarn-item", reinterpret_cast<gpointer>(i));
      handlers[i] = g_signal_connect(widget, "activate", G_CALLBACK(Activated), this);
    }
  }
  gtk_widget_show_all(menu);
}

void DesktopShell::Impl::ApplyItem(size_t i, const MenuItem& item, bool force) {
  GtkWidget* widget = widgets[i];
  const MenuItem* old = force ? nullptr : &shown->items[i];
  if (item.separator) return;
  if (!old || old->title != item.title) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item.title.c_str());
  }
  if (!old || old->tooltip != item.tooltip) {
    gtk_widget_set_tooltip_text(widget, item.tooltip.empty() ? nullptr : item.tooltip.c_str());
  }
  if (!old || old->enabled != item.enabled) gtk_widget_set_sensitive(widget, item.enabled);
  if (!old || old->visible != item.visible) gtk_widget_set_visible(widget, item.visible);
  if (item.checkable &&
      gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != item.checked) {
    // Setting the mark would count as a click.
    if (handlers[i] != 0) g_signal_handler_block(widget, handlers[i]);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
    if (handlers[i] != 0) g_signal_handler_unblock(widget, handlers[i]);
  }
}

void DesktopShell::Impl::Apply(const Menu& model) {
  const bool first = !shown.has_value();
  if (first) Build(model);
  for (size_t i = 0; i < model.items.size(); i++) ApplyItem(i, model.items[i], first);
  shown = model;
}

void DesktopShell::Impl::QuitOnce() {
  if (!quit.exchange(true)) CloseDialogsAndQuit();
}

gboolean DesktopShell::Impl::OnEndSignal(gpointer data) {
  static_cast<Impl*>(data)->QuitOnce();
  return G_SOURCE_CONTINUE;
}

void DesktopShell::Impl::Activated(GtkMenuItem* widget, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const auto i = reinterpret_cast<size_t>(g_object_get_data(G_OBJECT(widget), "tarn-item"));
  const MenuItem& item = self->shown->items[i];
  // GTK has flipped a check mark already; the tray's repaint decides what it shows.
  if (item.checkable) self->ApplyItem(i, item, true);
  if (self->on_click) self->on_click(Event{item.event, item.position});
}

namespace {

// The toolkit ends the process at once when its display goes away, and the viewers of the
// tray's screen would see their streams close without a word. Instead the handler of the
// display's end runs first (then the process ends): no handler of the whole process may end
// it before, so the process-wide one only returns, as the screen's own connections want it.
int ReturnOnIOError(Display*) { return 0; }
void OnDisplayGone(Display*, void* data) {
  auto* impl = static_cast<DesktopShell::Impl*>(data);
  if (impl->on_display_lost) impl->on_display_lost();
  std::fflush(nullptr);
  ::_exit(1);
}
void WatchDisplay(DesktopShell::Impl* impl) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  XSetIOErrorHandler(ReturnOnIOError);
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), OnDisplayGone, impl);
}

}  // namespace

base::Result<std::unique_ptr<DesktopShell>> DesktopShell::Open(
    std::span<const std::pair<std::string_view, std::string_view>> icons) {
  UseUtf8Characters();
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::Fail(base::Error("tarnex-tray: cannot open the display"));
  }
  auto impl = std::make_unique<Impl>();
  WatchDisplay(impl.get());
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal, Impl::OnEndSignal, impl.get());
  }
  // The icons go where the desktop can read them: sized images under a theme-like folder.
  impl->icon_folder = platform::UserRuntimeFolder() + "/nexlor-tarn-tray/icons";
  for (const auto& [file, bytes] : icons) {
    const std::string name = IconName(std::filesystem::path(file).stem().string());
    for (int size : kIconSizes) {
      GError* error = nullptr;
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      gdk_pixbuf_loader_set_size(loader, size, size);
      const bool read =
          gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                  bytes.size(), &error) &&
          gdk_pixbuf_loader_close(loader, &error);
      GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
      const std::string dir =
          impl->icon_folder + "/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
          "/apps";
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      const std::string path = dir + "/" + name + ".png";
      if (pixbuf == nullptr || ec ||
          !gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) {
        std::string why = error ? error->message : ec ? ec.message() : "not an image";
        if (error) g_error_free(error);
        g_object_unref(loader);
        return base::Fail(base::Error("icon: " + std::string(file) + ": " + why));
      }
      g_object_unref(loader);
    }
  }
  impl->indicator = app_indicator_new("nexlor-tarn", IconName("disconnected").c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(impl->indicator, impl->icon_folder.c_str());
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_title(impl->indicator, kTitle);
  impl->menu = gtk_menu_new();
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  notify_init(kTitle);
  return std::unique_ptr<DesktopShell>(new DesktopShell(std::move(impl)));
}

DesktopShell::DesktopShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DesktopShell::~DesktopShell() = default;

void DesktopShell::OnDisplayLost(std::function<void()> handler) {
  impl_->on_display_lost = std::move(handler);
}

void DesktopShell::OnClick(std::function<void(Event)> handler) {
  impl_->on_click = std::move(handler);
}

void DesktopShell::Run() {
  if (!impl_->quit) gtk_main();
}

void DesktopShell::SetIcon(std::string_view name) {
  Post([impl = impl_.get(), icon = IconName(name), desc = std::string(name)] {
    app_indicator_set_icon_full(impl->indicator, icon.c_str(), desc.c_str());
  });
}

void DesktopShell::SetTooltip(const std::string& text) {
  Post([impl = impl_.get(), text] { app_indicator_set_title(impl->indicator, text.c_str()); });
}

void DesktopShell::ShowMenu(const Menu& menu) {
  {
    std::lock_guard lock(impl_->pending_mu);
    const bool posted = impl_->pending.has_value();
    impl_->pending = menu;
    if (posted) return;  // the waiting hand-over shows the newest model
  }
  Post([impl = impl_.get()] {
    std::optional<Menu> model;
    {
      std::lock_guard lock(impl->pending_mu);
      model.swap(impl->pending);
    }
    if (model) impl->Apply(*model);
  });
}

void DesktopShell::ShowError(const std::string& text) {
  OnMain([&] {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), kTitle);
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    impl_->RunDialog(box);
    gtk_widget_destroy(box);
  });
}

void DesktopShell::Notify(const std::string& text) {
  Post([text] {
    NotifyNotification* note = notify_notification_new(kTitle, text.c_str(), nullptr);
    GError* error = nullptr;
    // Without a notification server on the desktop the notice is lost, as on any desktop.
    if (!notify_notification_show(note, &error) && error) g_error_free(error);
    g_object_unref(note);
  });
}

std::optional<Credentials> DesktopShell::AskCredentials(const std::string& title,
                                                        const std::string& ok_label) {
  return OnMain([&]() -> std::optional<Credentials> {
    GtkWidget* dialog = NewDialog(title, ok_label);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
    gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
    GtkWidget* user = NewEntry("", false);
    GtkWidget* password = NewEntry("", true);
    gtk_grid_attach(GTK_GRID(grid), gtk_label_new("Email:"), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), user, 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), gtk_label_new("Password:"), 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), password, 1, 1, 1, 1);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid);
    gtk_window_set_default_size(GTK_WINDOW(dialog), 360, -1);
    std::optional<Credentials> answer;
    if (impl_->RunDialog(dialog)) {
      answer = Credentials{gtk_entry_get_text(GTK_ENTRY(user)),
                           gtk_entry_get_text(GTK_ENTRY(password))};
    }
    gtk_widget_destroy(dialog);
    return answer;
  });
}

std::optional<std::string> DesktopShell::AskText(const std::string& title,
                                                 const std::string& prompt,
                                                 const std::string& text, int width) {
  return OnMain([&]() -> std::optional<std::string> {
    GtkWidget* dialog = NewDialog(title, "OK");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    GtkWidget* label = gtk_label_new(prompt.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    GtkWidget* entry = NewEntry(text, false);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box);
    gtk_window_set_default_size(GTK_WINDOW(dialog), width, -1);
    std::optional<std::string> answer;
    if (impl_->RunDialog(dialog)) answer = gtk_entry_get_text(GTK_ENTRY(entry));
    gtk_widget_destroy(dialog);
    return answer;
  });
}

bool DesktopShell::Ask(const std::string& text, const std::string& ok_label,
                       const std::string& cancel_label) {
  return OnMain([&] {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(box), cancel_label.c_str(), GTK_RESPONSE_CANCEL,
                           ok_label.c_str(), GTK_RESPONSE_OK, nullptr);
    gtk_window_set_title(GTK_WINDOW(box), kTitle);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    const bool ok = impl_->RunDialog(box);
    gtk_widget_destroy(box);
    return ok;
  });
}

base::Result<void> DesktopShell::CopyText(const std::string& text) {
  const bool copied = OnMain([&] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return false;
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    return true;
  });
  if (!copied) return base::Fail(base::Error("no clipboard on this display"));
  return {};
}

void DesktopShell::Quit() {
  Post([impl = impl_.get()] { impl->QuitOnce(); });
}

}  // namespace tarn::tray
