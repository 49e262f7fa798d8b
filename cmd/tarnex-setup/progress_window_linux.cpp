// The progress window in GTK 3, loaded at run time: one window of fixed size with the header,
// the list of steps, the bar, the message line, the error box and the buttons, drawn from a
// ProgressPage after each of the work's reports.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "cmd/tarnex-setup/progress_page.h"
#include "cmd/tarnex-setup/progress_window.h"

namespace tarn::setup {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 520, kHeight = 440;
// The page is on the screen before the work's first report.
constexpr auto kFirstReportDelay = 600ms;
constexpr int kBarFrames = 20, kBarFrameMs = 20;  // the bar moves over 0.4 s

// The class names here must match those given to Box, Label and SetClass; a mismatch raises no
// error and only loses the style. The discs come from a radius of half the outer size: the logo is
// 44 px with radius 22, a step's circle 20 px plus two 2 px borders, so 24 with radius 12.
constexpr std::string_view kStyle = R"(
window, .page { background-color: #121212; color: #ececec; font-family: sans-serif; }
.header { background-color: #1a1a1a; border-bottom: 1px solid #2c2c2c; padding: 16px 20px; }
.logo { background-color: #a80400; border-radius: 22px; min-width: 44px; min-height: 44px; }
.bar-line { background-color: #ffffff; min-width: 20px; min-height: 3px; border-radius: 2px; }
.title { font-weight: bold; font-size: 16px; }
.version { color: #929292; font-size: 11px; }
.steps { padding: 18px 24px 6px 24px; }
.circle { border-radius: 12px; min-width: 20px; min-height: 20px; border: 2px solid #2c2c2c;
          color: #929292; font-size: 11px; }
.circle.active { border-color: #f0251a; color: #ececec; }
.circle.done { background-color: #3fb950; border-color: #3fb950; color: #121212; }
.name { color: #929292; }
.name.bright { color: #ececec; }
progressbar trough { background-color: #2c2c2c; min-height: 4px; border: none; }
progressbar progress { background-color: #a80400; min-height: 4px; border: none; }
.progress { padding: 6px 24px; }
.message { color: #929292; padding: 4px 24px; }
.error { background-color: #1a1a1a; color: #f0251a; border: 1px solid #a80400;
         border-radius: 4px; padding: 8px; margin: 4px 24px; }
.footer { background-color: #1a1a1a; border-top: 1px solid #2c2c2c; padding: 12px 20px; }
button { background-image: none; background-color: #2c2c2c; color: #ececec;
         border: 1px solid #2c2c2c; padding: 6px 16px; }
button:disabled { color: #929292; }
button.open { background-color: #a80400; border-color: #f0251a; }
)";

// Each name here becomes both a member of Gtk and a lookup in LoadGtk, so a new GTK call needs
// only its name added. One name that the library lacks makes LoadGtk give up on the window as a
// whole.
#define TARN_GTK_FUNCTIONS(X)                                                                   \
  X(gtk_init_check) X(gtk_window_new) X(gtk_window_set_title) X(gtk_window_set_resizable)      \
  X(gtk_window_set_position) X(gtk_window_set_default_size) X(gtk_widget_set_size_request)     \
  X(gtk_box_new) X(gtk_box_pack_start) X(gtk_box_pack_end) X(gtk_container_add)                \
  X(gtk_label_new) X(gtk_label_set_text) X(gtk_label_set_xalign) X(gtk_label_set_line_wrap)    \
  X(gtk_label_set_selectable) X(gtk_widget_get_style_context) X(gtk_style_context_add_class)   \
  X(gtk_style_context_remove_class) X(gtk_css_provider_new) X(gtk_css_provider_load_from_data) \
  X(gtk_style_context_add_provider_for_screen) X(gdk_screen_get_default)                       \
  X(gtk_button_new_with_label) X(gtk_widget_set_sensitive) X(gtk_widget_show_all)              \
  X(gtk_widget_show) X(gtk_widget_hide) X(gtk_widget_grab_focus) X(gtk_widget_set_no_show_all) \
  X(gtk_widget_set_halign) X(gtk_widget_set_valign) X(gtk_widget_set_hexpand)                  \
  X(gtk_widget_set_vexpand) X(gtk_progress_bar_new) X(gtk_progress_bar_set_fraction)           \
  X(gtk_main) X(gtk_main_quit) X(gtk_widget_destroy) X(gtk_events_pending)                     \
  X(gtk_main_iteration) X(g_signal_connect_data) X(g_idle_add) X(g_timeout_add)          \
  X(g_source_remove) X(gtk_label_set_max_width_chars) X(gtk_box_set_center_widget)

// The GTK functions the window uses, from the library loaded at run time.
struct Gtk {
// decltype takes the type from the GTK header without using the function itself, so the program
// needs no link to GTK.
#define TARN_GTK_MEMBER(name) decltype(&::name) name = nullptr;
  TARN_GTK_FUNCTIONS(TARN_GTK_MEMBER)
#undef TARN_GTK_MEMBER
};

// GTK with a display, or none. It stays loaded: GTK cannot be unloaded.
const Gtk* LoadGtk() {
  // The static runs this once and keeps the outcome, a failure included: after a null result,
  // later calls return null without trying again.
  static const std::unique_ptr<Gtk> gtk = []() -> std::unique_ptr<Gtk> {
    void* lib = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    auto g = std::make_unique<Gtk>();
    bool found = true;
// dlsym also searches the libraries that libgtk-3 depends on, which is how the gdk_ and g_ names
// are found through this one handle.
#define TARN_GTK_TAKE(name)                                                          \
  g->name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));                 \
  found = found && g->name != nullptr;
    TARN_GTK_FUNCTIONS(TARN_GTK_TAKE)
#undef TARN_GTK_TAKE
    if (!found || !g->gtk_init_check(nullptr, nullptr)) return nullptr;
    return g;
  }();
  return gtk.get();
}

// The widgets of the window, drawn from the page.
class View {
 public:
  // Keeps references only, so the function table and the options must outlive the view. The signal
  // handlers and the bar's timer hold its address, so it must not be moved once built.
  View(const Gtk& g, const WindowOptions& opts) : g_(g), opts_(opts) {}

  // Creates all widgets except the step rows, which Draw adds once the page has names. Call it
  // before Draw, on the thread that will run the main loop.
  void Build() {
    GtkCssProvider* css = g_.gtk_css_provider_new();
    g_.gtk_css_provider_load_from_data(css, kStyle.data(), static_cast<gssize>(kStyle.size()),
                                       nullptr);
    g_.gtk_style_context_add_provider_for_screen(g_.gdk_screen_get_default(),
                                                 reinterpret_cast<GtkStyleProvider*>(css),
                                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    window_ = g_.gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_.gtk_window_set_title(Win(), "NEXLOR Tarn Setup");
    g_.gtk_window_set_default_size(Win(), kWidth, kHeight);
    // GTK sizes a window that cannot be resized by what its content requests, so this request, not
    // the default size above, holds it at 520 by 440.
    g_.gtk_widget_set_size_request(window_, kWidth, kHeight);
    g_.gtk_window_set_resizable(Win(), FALSE);
    g_.gtk_window_set_position(Win(), GTK_WIN_POS_CENTER);
    // Returning TRUE stops GTK from destroying the window by itself. The widgets therefore stay
    // valid until Destroy, and closing only ends the main loop.
    Connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
              static_cast<View*>(self)->Finish(false);
              return TRUE;
            }));

    GtkWidget* page = Box(GTK_ORIENTATION_VERTICAL, 0, "page");
    g_.gtk_container_add(Container(window_), page);
    Pack(page, Header());
    steps_ = Box(GTK_ORIENTATION_VERTICAL, 10, "steps");
    Pack(page, steps_);
    GtkWidget* progress = Box(GTK_ORIENTATION_VERTICAL, 0, "progress");
    bar_ = g_.gtk_progress_bar_new();
    Pack(progress, bar_);
    Pack(page, progress);
    // The same text as the page's initial message, so the window agrees with the page before the
    // first Draw.
    message_ = Label(kPreparing, "message");
    g_.gtk_label_set_line_wrap(Lbl(message_), TRUE);
    // Keeps the label's natural width small; otherwise a long text would ask for one wide line and
    // push the window wider.
    g_.gtk_label_set_max_width_chars(Lbl(message_), 1);
    Pack(page, message_);
    error_ = Label("", "error");
    g_.gtk_label_set_line_wrap(Lbl(error_), TRUE);
    g_.gtk_label_set_max_width_chars(Lbl(error_), 1);  // wraps within the window's width
    g_.gtk_label_set_selectable(Lbl(error_), TRUE);
    // Keeps the empty error box out of the show_all at the end of Build; Draw shows it once there
    // is an error.
    g_.gtk_widget_set_no_show_all(error_, TRUE);
    Pack(page, error_);
    GtkWidget* filler = Box(GTK_ORIENTATION_VERTICAL, 0, nullptr);
    // Takes up the spare height, so the steps stay at the top and the footer at the bottom edge.
    g_.gtk_widget_set_vexpand(filler, TRUE);
    g_.gtk_box_pack_start(BoxOf(page), filler, TRUE, TRUE, 0);
    g_.gtk_box_pack_end(BoxOf(page), Footer(), FALSE, FALSE, 0);
    g_.gtk_widget_show_all(window_);
  }

  // The timer goes first, because its next frame would draw on a bar that no longer exists.
  // Clearing the flag and the pointer makes a second call harmless.
  void Destroy() {
    if (bar_moving_) g_.g_source_remove(bar_source_);
    bar_moving_ = false;
    if (window_ != nullptr) g_.gtk_widget_destroy(window_);
    window_ = nullptr;
  }

  // Draws the page as it stands.
  void Draw(const ProgressPage& page) {
    // True on the first Draw after Init, when rows_ is still empty; later reports find equal sizes
    // and only restyle the rows.
    if (page.Names().size() != rows_.size()) BuildRows(page.Names());
    for (size_t i = 0; i < rows_.size(); ++i) {
      const ProgressPage::Row state = page.Rows()[i];
      GtkWidget* circle = rows_[i].first;
      GtkWidget* name = rows_[i].second;
      // Both classes are set or removed on every draw, so a row that goes from active to done does
      // not keep its old border colour.
      SetClass(circle, "done", state == ProgressPage::Row::kDone);
      SetClass(circle, "active", state == ProgressPage::Row::kActive);
      SetClass(name, "bright", state != ProgressPage::Row::kWaiting);
      const std::string mark =
          state == ProgressPage::Row::kDone ? std::string("\u2713") : std::to_string(i + 1);
      g_.gtk_label_set_text(Lbl(circle), mark.c_str());
    }
    MoveBar(page.BarPercent());
    g_.gtk_label_set_text(Lbl(message_), page.Message().c_str());
    g_.gtk_label_set_text(Lbl(error_), page.Error().c_str());
    if (page.Error().empty()) g_.gtk_widget_hide(error_);
    else g_.gtk_widget_show(error_);
    g_.gtk_widget_set_sensitive(close_, page.CloseEnabled());
    // The button starts hidden and is shown at the end of a successful installation. Giving it the
    // focus lets the Enter key press it.
    if (page.OpenShown()) {
      g_.gtk_widget_show(open_);
      g_.gtk_widget_grab_focus(open_);
    }
  }

  // The user's choice at the end; `open` asks for the program to be started.
  void Finish(bool open) {
    // Runs before the main loop is told to quit, so the window stays up, without reacting, until
    // the callback returns. Quitting destroys nothing; RunWithWindow does that after the work has
    // ended.
    if (open && opts_.open_program) opts_.open_program();
    g_.gtk_main_quit();
  }

 private:
  // Plain casts stand in for macros such as GTK_WINDOW, which call GTK's type functions and would
  // need the library at link time. They hold because a GObject's instance structure begins with
  // that of its parent.
  GtkWindow* Win() { return reinterpret_cast<GtkWindow*>(window_); }
  static GtkContainer* Container(GtkWidget* w) { return reinterpret_cast<GtkContainer*>(w); }
  static GtkBox* BoxOf(GtkWidget* w) { return reinterpret_cast<GtkBox*>(w); }
  static GtkLabel* Lbl(GtkWidget* w) { return reinterpret_cast<GtkLabel*>(w); }

  void Connect(GtkWidget* w, const char* signal, GCallback fn) {
    // Passes this view as the handler's data, which the captureless lambdas cast back to View.
    // g_signal_connect is a macro over this same function.
    g_.g_signal_connect_data(w, signal, fn, this, nullptr, GConnectFlags(0));
  }
  void SetClass(GtkWidget* w, const char* name, bool on) {
    GtkStyleContext* s = g_.gtk_widget_get_style_context(w);
    if (on) g_.gtk_style_context_add_class(s, name);
    else g_.gtk_style_context_remove_class(s, name);
  }
  GtkWidget* Box(GtkOrientation o, int spacing, const char* klass) {
    GtkWidget* b = g_.gtk_box_new(o, spacing);
    if (klass != nullptr) SetClass(b, klass, true);
    return b;
  }
  GtkWidget* Label(std::string_view text, const char* klass) {
    // A string_view need not end in a zero byte, so it is copied into a string for GTK, which
    // keeps its own copy of the text.
    GtkWidget* l = g_.gtk_label_new(std::string(text).c_str());
    g_.gtk_label_set_xalign(Lbl(l), 0);
    if (klass != nullptr) SetClass(l, klass, true);
    return l;
  }
  void Pack(GtkWidget* box, GtkWidget* child) {
    g_.gtk_box_pack_start(BoxOf(box), child, FALSE, FALSE, 0);
  }

  GtkWidget* Header() {
    GtkWidget* header = Box(GTK_ORIENTATION_HORIZONTAL, 14, "header");
    // The logo: a red disc with three white bars.
    GtkWidget* logo = Box(GTK_ORIENTATION_VERTICAL, 0, "logo");
    g_.gtk_widget_set_halign(logo, GTK_ALIGN_START);
    g_.gtk_widget_set_valign(logo, GTK_ALIGN_CENTER);
    GtkWidget* lines = Box(GTK_ORIENTATION_VERTICAL, 4, nullptr);
    g_.gtk_widget_set_halign(lines, GTK_ALIGN_CENTER);
    g_.gtk_widget_set_valign(lines, GTK_ALIGN_CENTER);
    for (int i = 0; i < 3; ++i) Pack(lines, Box(GTK_ORIENTATION_HORIZONTAL, 0, "bar-line"));
    g_.gtk_box_set_center_widget(BoxOf(logo), lines);
    Pack(header, logo);
    GtkWidget* titles = Box(GTK_ORIENTATION_VERTICAL, 2, nullptr);
    g_.gtk_widget_set_valign(titles, GTK_ALIGN_CENTER);
    Pack(titles, Label("NEXLOR Tarn Setup", "title"));
    Pack(titles, Label(fmt::format("Version {}", opts_.version), "version"));
    Pack(header, titles);
    return header;
  }

  GtkWidget* Footer() {
    GtkWidget* footer = Box(GTK_ORIENTATION_HORIZONTAL, 8, "footer");
    close_ = g_.gtk_button_new_with_label("Close");
    // Cannot be pressed until Draw finds CloseEnabled set, that is after Done or Fail. The
    // window's own close control works at any time.
    g_.gtk_widget_set_sensitive(close_, FALSE);
    open_ = g_.gtk_button_new_with_label("Open NEXLOR Tarn");
    SetClass(open_, "open", true);
    g_.gtk_widget_set_no_show_all(open_, TRUE);
    Connect(close_, "clicked", G_CALLBACK(+[](GtkWidget*, gpointer self) {
              static_cast<View*>(self)->Finish(false);
            }));
    Connect(open_, "clicked", G_CALLBACK(+[](GtkWidget*, gpointer self) {
              static_cast<View*>(self)->Finish(true);
            }));
    // Packing from the end puts the first child outermost: Open sits at the right edge with Close
    // to its left. While Open is hidden, Close takes the edge.
    g_.gtk_box_pack_end(BoxOf(footer), open_, FALSE, FALSE, 0);
    g_.gtk_box_pack_end(BoxOf(footer), close_, FALSE, FALSE, 0);
    return footer;
  }

  // Appends to rows_ without clearing it, so it expects to find it empty. That holds as long as
  // the page gets its names once per window.
  void BuildRows(const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
      GtkWidget* row = Box(GTK_ORIENTATION_HORIZONTAL, 12, nullptr);
      // Made without Label, which would align the text to the left; the number keeps GTK's default
      // and stays in the middle of its circle.
      GtkWidget* circle = g_.gtk_label_new(std::to_string(i + 1).c_str());
      SetClass(circle, "circle", true);
      g_.gtk_widget_set_valign(circle, GTK_ALIGN_CENTER);
      GtkWidget* name = Label(names[i], "name");
      Pack(row, circle);
      Pack(row, name);
      Pack(steps_, row);
      rows_.emplace_back(circle, name);
    }
    // The window's show_all ran before these rows existed, and new widgets start hidden.
    g_.gtk_widget_show_all(steps_);
  }

  // Moves the bar to `percent` over 0.4 s.
  void MoveBar(int percent) {
    const double target = percent / 100.0;
    // An exact comparison works here because equal percentages give the same double. A report that
    // changes only the text thus leaves a running move alone.
    if (target == bar_target_) return;
    // Starts from the position on the screen, not from the old target, so a report that arrives in
    // mid-move does not make the bar jump. The timer already running then carries on with the new
    // values, and no second one is added.
    bar_from_ = bar_now_;
    bar_target_ = target;
    bar_frame_ = 0;
    if (!bar_moving_) {
      bar_moving_ = true;
      bar_source_ = g_.g_timeout_add(kBarFrameMs, +[](gpointer self) -> gboolean {
        return static_cast<View*>(self)->BarFrame() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      }, this);
    }
  }
  // Draws one frame and tells whether more follow. Moving from 0.2 to 0.4, frame 10 has t = 0.5
  // and shows 0.3; frame 20 has t = 1 and lands on the target.
  bool BarFrame() {
    ++bar_frame_;
    const double t = std::min(1.0, static_cast<double>(bar_frame_) / kBarFrames);
    bar_now_ = bar_from_ + (bar_target_ - bar_from_) * t;
    g_.gtk_progress_bar_set_fraction(reinterpret_cast<GtkProgressBar*>(bar_), bar_now_);
    // Cleared in the same frame that removes the timer, so Destroy does not try to remove a source
    // that has already ended.
    bar_moving_ = t < 1.0;
    return bar_moving_;
  }

  const Gtk& g_;
  const WindowOptions& opts_;
  GtkWidget* window_ = nullptr;
  GtkWidget* steps_ = nullptr;
  GtkWidget* bar_ = nullptr;
  GtkWidget* message_ = nullptr;
  GtkWidget* error_ = nullptr;
  GtkWidget* close_ = nullptr;
  GtkWidget* open_ = nullptr;
  // The circle and the name label of each step, in the order of the page's rows.
  std::vector<std::pair<GtkWidget*, GtkWidget*>> rows_;
  // Fractions from 0 to 1: where the current move began, what is drawn now, and where it ends.
  double bar_from_ = 0, bar_now_ = 0, bar_target_ = 0;
  int bar_frame_ = 0;
  bool bar_moving_ = false;
  // Means something only while bar_moving_ is true.
  guint bar_source_ = 0;
};

// The page and its view, shared by the window's thread and the calls the work hands over.
struct Shared {
  Shared(const Gtk& g, const WindowOptions& opts) : gtk(g), view(g, opts) {}
  const Gtk& gtk;
  View view;
  ProgressPage page;
  std::atomic<bool> alive{true};  // false once the window is gone: late calls do nothing
};

// Runs `change` on the page and draws it, on the window's thread.
void OnWindowThread(const std::shared_ptr<Shared>& shared,
                    std::function<void(ProgressPage&)> change) {
  struct Call {
    std::shared_ptr<Shared> shared;
    std::function<void(ProgressPage&)> change;
  };
  // g_idle_add may be called from any thread, and calls of equal priority run in the order they
  // were added, so Init comes before the steps and the steps before the end. Page and widgets are
  // touched only by the main loop's thread and need no lock.
  shared->gtk.g_idle_add(
      +[](gpointer data) -> gboolean {
        // Takes ownership first, so the call is freed whether or not the window is still alive.
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        if (call->shared->alive) {
          call->change(call->shared->page);
          call->shared->view.Draw(call->shared->page);
        }
        return G_SOURCE_REMOVE;
      },
      new Call{shared, std::move(change)});
}

}  // namespace

WindowRun RunWithWindow(const std::function<base::Result<void>(const Progress&)>& work,
                        const WindowOptions& opts) {
  const Gtk* gtk = LoadGtk();
  if (gtk == nullptr) return {.shown = false, .result = {}};
  auto shared = std::make_shared<Shared>(*gtk, opts);
  shared->view.Build();

  base::Result<void> result;
  std::atomic<bool> work_ended{false};
  // The lambda refers to locals of this function, which is sound only because the thread is joined
  // before they go out of scope.
  std::thread task([&] {
    std::this_thread::sleep_for(kFirstReportDelay);
    const std::span<const std::string_view> steps = opts.uninstall ? RemoveSteps() : InstallSteps();
    // Copying the span is enough, since it points into a constant array that lasts as long as the
    // program.
    OnWindowThread(shared, [steps](ProgressPage& p) { p.Init(steps); });
    result = work([&](int n, std::string_view text) {
      // The text is copied because the call runs later, when the work's own string may be gone.
      OnWindowThread(shared, [n, text = std::string(text)](ProgressPage& p) { p.SetStep(n, text); });
    });
    // The result is set before the last call, which offers the buttons that read it.
    if (!result) {
      OnWindowThread(shared, [text = result.error().Text()](ProgressPage& p) { p.Fail(text); });
    } else if (opts.uninstall) {
      OnWindowThread(shared, [](ProgressPage& p) { p.Done("NEXLOR Tarn has been removed.", false); });
    } else {
      OnWindowThread(shared, [](ProgressPage& p) {
        p.Done("NEXLOR Tarn is installed. Open it to log in.", true);
      });
    }
    work_ended = true;
  });
  // Blocks until Finish quits the loop, by a button or by closing the window.
  gtk->gtk_main();
  // After an early close this waits for the work to end. The join also makes it sound to read
  // result below without a lock.
  task.join();
  // What the work handed over after the window closed is dropped with it.
  shared->alive = false;
  // With alive already false, the loop below runs the leftover calls only to free them, and lets
  // GTK finish removing the window.
  shared->view.Destroy();
  while (gtk->gtk_events_pending()) gtk->gtk_main_iteration();
  return {.shown = true, .result = std::move(result)};
}

}  // namespace tarn::setup
