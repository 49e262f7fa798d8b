// The secret clipboard on a real X server, with a short clearing time, read by another
// program (xclip) as a paste would.
#include "internal/remote/x_server_test.h"  // first: it orders gtest before Xlib

#include <gtk/gtk.h>

#include <future>

#include "cmd/tarnex-app/secret_clipboard.h"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kClearAfter = 4s;

class SecretClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!remote::testing::HaveProgram("Xvfb") || !remote::testing::HaveProgram("xclip")) return;
    server_ = remote::testing::XServer::Xvfb(640, 480).release();
    setenv("DISPLAY", server_->Name().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    if (!server_) GTEST_SKIP() << "needs Xvfb and xclip";
  }

  // Runs a clipboard tool while our main loop serves the selection; its output, or "(none)"
  // when it failed (nothing on the clipboard).
  static std::string Xclip(std::vector<std::string> args) {
    args.insert(args.begin(), {"xclip", "-selection", "clipboard"});
    auto done = std::async(std::launch::async, [&] {
      return base::RunProcess(base::Context::Background(),
                              {.argv = args, .timeout = std::chrono::seconds(20)});
    });
    while (done.wait_for(1ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
    auto r = done.get();
    return r.Ok() ? r.out : "(none)";
  }
  static std::string Paste() { return Xclip({"-o"}); }

  // Serves the clipboard until `when`.
  static void RunUntil(Clock::time_point when) {
    while (Clock::now() < when) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(2ms);
    }
  }
  // Serves the clipboard until it is empty; whether that happened by `deadline`.
  static bool RunUntilEmpty(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      if (Paste() == "(none)") return true;
      RunUntil(Clock::now() + 100ms);
    }
    return false;
  }

  static remote::testing::XServer* server_;
};

remote::testing::XServer* SecretClipboardTest::server_ = nullptr;

TEST_F(SecretClipboardTest, ACopyPastesUnchangedMarkedSecretAndGoesAfterItsTime) {
  SecretClipboard clipboard(kClearAfter);
  const std::string text = "pw \xc3\xa4 \xf0\x9f\x94\x91 end";  // a character beyond U+FFFF
  const auto copied = Clock::now();
  ASSERT_TRUE(clipboard.Copy(text));
  EXPECT_EQ(Paste(), text);
  EXPECT_NE(Xclip({"-o", "-t", "TARGETS"}).find("x-kde-passwordManagerHint"), std::string::npos);
  EXPECT_EQ(Xclip({"-o", "-t", "x-kde-passwordManagerHint"}), "secret");
  ASSERT_TRUE(RunUntilEmpty(copied + kClearAfter + 10s));
  EXPECT_GE(Clock::now() - copied, kClearAfter);
}

TEST_F(SecretClipboardTest, AnotherProgramsCopyStays) {
  SecretClipboard clipboard(kClearAfter);
  ASSERT_TRUE(clipboard.Copy("secret"));
  // xclip keeps its selection from a background process of its own until another copy.
  // Its output goes nowhere, so that we need not wait for that process to end.
  auto r = base::RunProcess(
      base::Context::Background(),
      {.argv = {"sh", "-c", "printf mine | xclip -selection clipboard -i >/dev/null 2>&1"},
       .timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(r.Ok()) << r.err;
  RunUntil(Clock::now() + kClearAfter + 1s);
  EXPECT_EQ(Paste(), "mine");
}

TEST_F(SecretClipboardTest, ANewCopyReplacesTheEarlierClearing) {
  SecretClipboard clipboard(kClearAfter);
  const auto a = Clock::now();
  ASSERT_TRUE(clipboard.Copy("first"));
  RunUntil(a + kClearAfter / 2);
  const auto b = Clock::now();
  ASSERT_TRUE(clipboard.Copy("second"));
  // Past the first copy's time the second is still there; it goes after its own.
  RunUntil(a + kClearAfter + 500ms);
  EXPECT_EQ(Paste(), "second");
  ASSERT_TRUE(RunUntilEmpty(b + kClearAfter + 10s));
  EXPECT_GE(Clock::now() - b, kClearAfter);
}

}  // namespace
}  // namespace tarn::app
