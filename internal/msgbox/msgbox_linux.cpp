#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "internal/msgbox/msgbox.h"

namespace tarn::msgbox {
namespace {

// The few GTK functions a box needs, from the library loaded at run time.
struct Gtk {
  decltype(&gtk_init_check) init_check = nullptr;
  decltype(&gtk_message_dialog_new) dialog_new = nullptr;
  decltype(&gtk_window_set_title) set_title = nullptr;
  decltype(&gtk_window_set_keep_above) keep_above = nullptr;
  decltype(&gtk_window_present) present = nullptr;
  decltype(&gtk_dialog_run) run = nullptr;
  decltype(&gtk_widget_destroy) destroy = nullptr;
  decltype(&gtk_events_pending) pending = nullptr;
  decltype(&gtk_main_iteration) iteration = nullptr;
};

// GTK, or none when it is not installed. It stays loaded: GTK cannot be unloaded.
std::optional<Gtk> LoadGtk() {
  void* lib = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return std::nullopt;
  Gtk g;
  bool found = true;
  auto take = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    found = found && fn != nullptr;
  };
  take(g.init_check, "gtk_init_check");
  take(g.dialog_new, "gtk_message_dialog_new");
  take(g.set_title, "gtk_window_set_title");
  take(g.keep_above, "gtk_window_set_keep_above");
  take(g.present, "gtk_window_present");
  take(g.run, "gtk_dialog_run");
  take(g.destroy, "gtk_widget_destroy");
  take(g.pending, "gtk_events_pending");
  take(g.iteration, "gtk_main_iteration");
  if (!found) return std::nullopt;
  return g;
}

bool Set(const char* variable) {
  const char* v = std::getenv(variable);
  return v != nullptr && *v != '\0';
}

// Shows the box on the user's display; false when there is none GTK can open.
bool ShowDialog(GtkMessageType type, const std::string& title, const std::string& text) {
  if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY")) return false;
  const std::optional<Gtk> gtk = LoadGtk();
  if (!gtk || !gtk->init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = gtk->dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                                      GTK_BUTTONS_OK, "%s", text.c_str());
  auto* window = reinterpret_cast<GtkWindow*>(dialog);
  gtk->set_title(window, title.c_str());
  gtk->keep_above(window, TRUE);
  gtk->present(window);
  (void)gtk->run(reinterpret_cast<GtkDialog*>(dialog));
  gtk->destroy(dialog);
  while (gtk->pending()) gtk->iteration();  // let the window go from the screen
  return true;
}

void Show(GtkMessageType type, const std::string& title, const std::string& text) {
  if (ShowDialog(type, title, text)) return;
  fmt::print(stderr, "{}\n\n{}\n", title, text);
  std::fflush(stderr);
}

}  // namespace

void Info(const std::string& title, const std::string& text) { Show(GTK_MESSAGE_INFO, title, text); }

void Error(const std::string& title, const std::string& text) {
  Show(GTK_MESSAGE_ERROR, title, text);
}

bool NoConsole() {
  struct stat out{};
  if (::fstat(STDOUT_FILENO, &out) != 0) return true;  // no standard output at all
  if (::isatty(STDOUT_FILENO) || S_ISREG(out.st_mode) || S_ISFIFO(out.st_mode)) return false;
  // Output to nothing (/dev/null), to a socket (a desktop session's journal) or elsewhere:
  // still a console when the program runs under a terminal.
  const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return true;
  ::close(tty);
  return false;
}

}  // namespace tarn::msgbox
