#include <gtest/gtest.h>  // before Xlib, whose macros (None, Bool) would break it

#include <X11/extensions/XTest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/remote/banner_test.h"
#include "internal/remote/console.h"
#include "internal/remote/reader.h"
#include "internal/remote/sas.h"
#include "internal/remote/writer.h"
#include "internal/remote/x_server_test.h"

namespace tarn::remote {
namespace {

using testing::FindBanner;
using testing::XClient;
using testing::XServer;

// An Xvfb that lets in only the clients holding its cookie, named to the service by the key
// store as a display outside any session manager.
class ScreenSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    auth_ = dir_ / "Xauthority";
    testing::WriteCookie(auth_, std::string(16, '\x5a'));
    setenv("XAUTHORITY", auth_.c_str(), 1);  // for the test's own clients
    x_ = XServer::Xvfb(kW, kH, auth_);
    registry_ = std::make_unique<platform::Registry>(dir_ / "registry.json");
    ASSERT_TRUE(registry_->WriteString(platform::kTarnKey, platform::kDisplayValue, x_->Name()));
    ASSERT_TRUE(registry_->WriteString(platform::kTarnKey, platform::kXAuthorityValue, auth_));
    testing::SetLayout(x_->Name(), "us");
    client_ = std::make_unique<XClient>(x_->Name());
  }
  void TearDown() override {
    client_.reset();
    x_.reset();
  }

  // Reads messages until one of the type; false when the stream ends first.
  static std::optional<Message> Until(base::Stream& s, MsgType type) {
    for (;;) {
      auto m = Read(s);
      if (!m) return std::nullopt;
      if (m->type == type) return std::move(*m);
    }
  }

  static constexpr int kW = 640;
  static constexpr int kH = 400;
  base::TempDir dir_{"tarn-console"};
  std::string auth_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<platform::Registry> registry_;
  std::unique_ptr<XClient> client_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifdef TARN_TARNEX
// The service starts the agent program as it would for a viewer; the viewer talks to it over
// the pipes, sees the screen, types, clicks the banner and so ends the session.
TEST_F(ScreenSessionTest, TheConsoleAgentServesAViewerOverItsPipes) {
  const std::string log = dir_ / "remote-agent.log";
  auto agent = StartConsoleAgent(
      TARN_TARNEX, {"remote-agent", "--name", "Desk PC", "--log", log}, *registry_);
  ASSERT_TRUE(agent) << agent.error().Text();
  auto w = NewWriter(*agent);
  ASSERT_TRUE(w->Write(MsgViewer, Encode("Sam")));

  auto hello = Read(**agent);
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->type, MsgHello);
  EXPECT_EQ(hello->payload, Encode(Hello{kW, kH, "Desk PC"}));
  auto frame = Until(**agent, MsgFrame);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload[0], 1);  // one rectangle: the whole screen
  ASSERT_TRUE(Until(**agent, MsgCursor));
  EXPECT_FALSE((*agent)->Moved());

  ASSERT_TRUE(w->Write(MsgKey, Encode(Key{"KeyQ", true})));
  ASSERT_TRUE(w->Write(MsgKey, Encode(Key{"KeyQ", false})));
  EXPECT_TRUE(client_->WaitKey(KeyRelease, "q"));
  ASSERT_TRUE(w->Write(MsgMouse, Encode(Mouse{.x = 321, .y = 123})));
  EXPECT_TRUE(client_->WaitMotion(321, 123));

  // The banner: 520 × 36 at the top, centred; a click ends the session from this PC.
  ::Display* d = testing::OpenDisplay(x_->Name());
  ASSERT_NE(d, nullptr);
  std::optional<XWindowAttributes> banner;
  for (int i = 0; i < 500 && !banner; ++i, usleep(10000)) banner = FindBanner(d);
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->width, kBannerWidth);
  EXPECT_EQ(banner->height, kBannerHeight);
  EXPECT_EQ(banner->x, (kW - kBannerWidth) / 2);
  EXPECT_EQ(banner->y, 0);
  XTestFakeMotionEvent(d, -1, banner->x + 20, 10, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  auto bye = Until(**agent, MsgBye);
  ASSERT_TRUE(bye);
  EXPECT_EQ(DecodeText(bye->payload).value(), "the session was ended at Desk PC");
  EXPECT_FALSE(Read(**agent));  // the agent ends: its output closes
  (*agent)->Close();
  XCloseDisplay(d);

  // The agent's log: "YYYY/MM/DD HH:MM:SS message" lines, owner only.
  const std::string text = ReadFile(log);
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d remote desktop: session with Sam ended: )")))
      << text;
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Closing the service's end ends the agent's session and the agent; a large old log starts
// afresh.
TEST_F(ScreenSessionTest, ClosingTheAgentEndsIt) {
  const std::string log = dir_ / "remote-agent.log";
  std::ofstream(log) << std::string((1 << 20) + 1, 'x');
  auto agent = StartConsoleAgent(
      TARN_TARNEX, {"remote-agent", "--name", "Desk PC", "--log", log}, *registry_);
  ASSERT_TRUE(agent);
  auto w = NewWriter(*agent);
  ASSERT_TRUE(w->Write(MsgViewer, Encode("Sam")));
  ASSERT_TRUE(Until(**agent, MsgFrame));
  ASSERT_TRUE(w->Write(MsgKey, Encode(Key{"ShiftLeft", true})));
  EXPECT_TRUE(client_->WaitKey(KeyPress, "Shift_L"));
  const auto start = std::chrono::steady_clock::now();
  (*agent)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAgentEndWait);  // it ended by itself
  EXPECT_TRUE(client_->WaitKey(KeyRelease, "Shift_L"));
  (*agent)->Close();  // a second close does nothing
  EXPECT_LT(std::filesystem::file_size(log), 1u << 20);
}
#endif

TEST_F(ScreenSessionTest, WithoutAScreenSessionNoAgentStarts) {
  platform::Registry empty(dir_ / "none.json");
  auto agent = StartConsoleAgent("/bin/true", {}, empty);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().Text(), "this PC has no screen session right now");
}

// Ctrl+Alt+Del is pressed on the screen's display once the policy lets services press it.
TEST_F(ScreenSessionTest, CtrlAltDelIsPressedOnTheScreen) {
  auto changed = SendSAS(*registry_);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(*changed);
  for (const char* key : {"Control_L", "Alt_L", "Delete"}) {
    EXPECT_TRUE(client_->WaitKey(KeyPress, key)) << key;
  }
  for (const char* key : {"Delete", "Alt_L", "Control_L"}) {
    EXPECT_TRUE(client_->WaitKey(KeyRelease, key)) << key;
  }
  EXPECT_EQ(registry_->ReadDWord(kPolicyKey, kSASPolicyValue).value(), 3u);
  EXPECT_FALSE(SendSAS(*registry_).value());  // already allowed
}

TEST_F(ScreenSessionTest, CtrlAltDelIsRefusedWhereThePolicyCannotBeSet) {
  // The store's lock cannot be taken: the policy value cannot be written.
  std::filesystem::remove(registry_->Path() + ".lock");
  std::filesystem::create_directory(registry_->Path() + ".lock");
  auto refused = SendSAS(*registry_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("Windows did not let NEXLOR Tarn allow it: "))
      << refused.error().Text();
  platform::Registry nowhere(dir_ / "none.json");
  EXPECT_EQ(SendSAS(nowhere).error().Text(), "this PC has no screen session right now");
  ASSERT_TRUE(nowhere.WriteString(platform::kTarnKey, platform::kDisplayValue, ":4095"));
  EXPECT_EQ(SendSAS(nowhere).error().Text(),
            "this version of Windows cannot press Ctrl+Alt+Del for a program");
}

TEST(AllowServiceSAS, SetsBitZeroOnly) {
  const base::TempDir dir("tarn-policy");
  platform::Registry r(dir / "registry.json");
  struct Case {
    std::optional<uint32_t> before;
    uint32_t after;
    bool changed;
  } cases[] = {{0, 1, true}, {2, 3, true}, {std::nullopt, 3, true}, {1, 1, false}, {3, 3, false},
               {0x10, 0x11, true}};
  for (const Case& c : cases) {
    std::filesystem::remove(r.Path());
    if (c.before) {
      ASSERT_TRUE(r.WriteDWord(kPolicyKey, kSASPolicyValue, *c.before));
    }
    EXPECT_EQ(AllowServiceSAS(r).value(), c.changed);
    EXPECT_EQ(r.ReadDWord(kPolicyKey, kSASPolicyValue).value(), c.after);
  }
}

}  // namespace
}  // namespace tarn::remote
