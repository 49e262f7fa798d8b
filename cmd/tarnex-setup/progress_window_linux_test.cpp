// The progress window on a real X server (Xvfb): the work's reports drive it, its buttons end
// it, and closing it early waits for the work. With TARN_SETUP_SCREENSHOTS set to a folder,
// each page is saved there as a PNG to be looked at.
#include "cmd/tarnex-setup/progress_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/base/process.h"

namespace tarn::setup {
namespace {

using namespace std::chrono_literals;

// An X server of the test's own, named by DISPLAY for as long as the test program runs.
class XServer {
 public:
  explicit XServer(base::StartedProcess p) : p_(std::move(p)) {}
  ~XServer() {
    kill(p_.pid, SIGTERM);
    waitpid(p_.pid, nullptr, 0);
  }

  static bool Start() {
    static const bool started = [] {
      if (access("/usr/bin/Xvfb", X_OK) != 0) return false;
      auto p = base::StartProcess({.argv = {"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0",
                                            "800x600x24", "-nolisten", "tcp"}});
      if (!p) return false;
      std::string number;
      char c;
      while (read(p->out.Get(), &c, 1) == 1 && c != '\n') number += c;
      if (number.empty()) return false;
      setenv("DISPLAY", (":" + number).c_str(), 1);
      static XServer server(std::move(*p));  // ends with the test program
      return true;
    }();
    return started;
  }

 private:
  base::StartedProcess p_;
};

// Runs fn on the window's thread and waits for it.
void OnWindow(std::function<void()> fn) {
  struct Call {
    std::function<void()> fn;
    std::promise<void> done;
  } call{std::move(fn), {}};
  auto finished = call.done.get_future();
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->fn();
        c->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &call);
  finished.wait();
}

GtkWidget* SetupWindow() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = all; w != nullptr; w = w->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    if (title != nullptr && std::string_view(title) == "NEXLOR Tarn Setup") found = GTK_WIDGET(w->data);
  }
  g_list_free(all);
  return found;
}

GtkWidget* FindButton(GtkWidget* w, std::string_view label) {
  if (GTK_IS_BUTTON(w)) {
    const char* l = gtk_button_get_label(GTK_BUTTON(w));
    return l != nullptr && label == l ? w : nullptr;
  }
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = FindButton(GTK_WIDGET(c->data), label);
  }
  g_list_free(children);
  return found;
}

// Lets the page settle (the bar moves for 0.4 s), then saves the window as the PNG `name`
// when screenshots are wanted; true when the window was on the screen.
bool Snapshot(const std::string& name) {
  std::this_thread::sleep_for(700ms);
  bool shown = false;
  OnWindow([&] {
    GtkWidget* window = SetupWindow();
    if (window == nullptr || !gtk_widget_get_mapped(window)) return;
    GdkWindow* gdk = gtk_widget_get_window(window);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                 gdk_window_get_height(gdk));
    shown = shot != nullptr && gdk_window_get_width(gdk) == 520 && gdk_window_get_height(gdk) == 440;
    const char* folder = std::getenv("TARN_SETUP_SCREENSHOTS");
    if (shot != nullptr && folder != nullptr && *folder != '\0') {
      std::filesystem::create_directories(folder);
      gdk_pixbuf_save(shot, (std::filesystem::path(folder) / (name + ".png")).c_str(), "png",
                      nullptr, nullptr);
    }
    if (shot != nullptr) g_object_unref(shot);
  });
  return shown;
}

// Presses a button of the window, as the user's click does; false when it is not there or
// cannot be pressed.
bool Press(std::string_view label) {
  bool pressed = false;
  OnWindow([&] {
    GtkWidget* window = SetupWindow();
    GtkWidget* button = window != nullptr ? FindButton(window, label) : nullptr;
    if (button == nullptr || !gtk_widget_get_visible(button) || !gtk_widget_is_sensitive(button)) return;
    gtk_button_clicked(GTK_BUTTON(button));
    pressed = true;
  });
  return pressed;
}

class ProgressWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XServer::Start()) GTEST_SKIP() << "needs Xvfb";
  }
};

TEST_F(ProgressWindowTest, AnInstallationStepByStepThenOpen) {
  std::atomic<int> opened{0};
  std::vector<bool> shots;
  bool open_before_end = true, close_before_end = true;
  std::promise<void> ended;
  const WindowRun run = RunWithWindow(
      [&](const Progress& progress) -> base::Result<void> {
        const char* texts[] = {"Stopping any previous version\u2026", "Copying files\u2026",
                               "Installing the NEXLOR Tarn service\u2026",
                               "Registering with the system\u2026", "Logging in\u2026"};
        for (int n = 1; n <= 5; ++n) {
          progress(n, texts[n - 1]);
          shots.push_back(Snapshot("install-step-" + std::to_string(n)));
        }
        open_before_end = Press("Open NEXLOR Tarn");
        close_before_end = Press("Close");
        std::thread([&] {
          shots.push_back(Snapshot("install-done"));
          while (!Press("Open NEXLOR Tarn")) std::this_thread::sleep_for(50ms);
          ended.set_value();
        }).detach();
        return {};
      },
      {.version = "9.8.7", .open_program = [&] { ++opened; }});
  ended.get_future().wait();
  EXPECT_TRUE(run.shown);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(open_before_end);
  EXPECT_FALSE(close_before_end);
  EXPECT_EQ(shots, std::vector<bool>(6, true));
}

TEST_F(ProgressWindowTest, AFailureShowsTheErrorAndCloseEndsIt) {
  std::atomic<int> opened{0};
  bool failure_shown = false;
  std::promise<void> ended;
  const WindowRun run = RunWithWindow(
      [&](const Progress& progress) -> base::Result<void> {
        progress(1, "Stopping any previous version\u2026");
        progress(2, "Copying files\u2026");
        progress(3, "Installing the NEXLOR Tarn service\u2026");
        std::thread([&] {
          failure_shown = Snapshot("install-failed");
          EXPECT_FALSE(Press("Open NEXLOR Tarn"));
          while (!Press("Close")) std::this_thread::sleep_for(50ms);
          ended.set_value();
        }).detach();
        return base::Fail(base::Error(
            "the NEXLOR Tarn service did not start; see /var/lib/nexlor-tarn/tarnex.log"));
      },
      {.version = "9.8.7", .open_program = [&] { ++opened; }});
  ended.get_future().wait();
  EXPECT_TRUE(failure_shown);
  EXPECT_TRUE(run.shown);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().Text(),
            "the NEXLOR Tarn service did not start; see /var/lib/nexlor-tarn/tarnex.log");
  EXPECT_EQ(opened, 0);
}

// Closing the window while a removal runs: the window goes, the run waits for the work.
TEST_F(ProgressWindowTest, ClosingEarlyWaitsForTheWork) {
  std::atomic<bool> work_done{false};
  const WindowRun run = RunWithWindow(
      [&](const Progress& progress) -> base::Result<void> {
        progress(2, "Removing settings\u2026");
        EXPECT_TRUE(Snapshot("remove-step-2"));
        OnWindow([] { gtk_window_close(GTK_WINDOW(SetupWindow())); });
        progress(3, "Removing files\u2026");  // to a window that is gone: dropped
        std::this_thread::sleep_for(300ms);
        work_done = true;
        return {};
      },
      {.uninstall = true, .version = "9.8.7"});
  EXPECT_TRUE(work_done);
  EXPECT_TRUE(run.shown);
  EXPECT_TRUE(run.result);
}

}  // namespace
}  // namespace tarn::setup
