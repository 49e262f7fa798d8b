/*
 * Drives Input against a live Xvfb server and checks, from a second X client, which events really
 * arrive. In the X tests a server is started and made the current display, the key map is set, the
 * client is made, and only then is input sent, because the client has to be there to see the
 * events. Most of them call Input directly; the last one sends the same messages through a socket
 * and a whole session. The scan code table is checked on its own, without a server.
 */
#include <gtest/gtest.h>  // before Xlib, whose macros (None, Bool) would break it

#include <sys/socket.h>

#include "internal/base/fd_stream.h"
#include "internal/base/task.h"
#include "internal/remote/input.h"
#include "internal/remote/keymap.h"
#include "internal/remote/reader.h"
#include "internal/remote/screen.h"
#include "internal/remote/session.h"
#include "internal/remote/writer.h"
#include "internal/remote/x_server_test.h"

namespace tarn::remote {
namespace {

using testing::XClient;
using testing::XServer;

// ArrowUp and Numpad8 share the number 0x48 and differ only in the extended flag, so a lookup that
// lost the flag would fail here. "keya" pins down that names are matched with their case.
TEST(ScanCode, TableRows) {
  struct Case {
    const char* code;
    std::optional<ScanCodeKey> want;
  } cases[] = {
      {"KeyA", ScanCodeKey{0x1E, false}},       {"ArrowUp", ScanCodeKey{0x48, true}},
      {"Numpad8", ScanCodeKey{0x48, false}},    {"NumLock", ScanCodeKey{0x45, false}},
      {"NumpadEnter", ScanCodeKey{0x1C, true}}, {"IntlBackslash", ScanCodeKey{0x56, false}},
      {"MetaRight", ScanCodeKey{0x5C, true}},   {"F12", ScanCodeKey{0x58, false}},
      {"Pause", std::nullopt},                  {"NumpadEqual", std::nullopt},
      {"F13", std::nullopt},                    {"keya", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ScanCode(c.code), c.want) << c.code;
}

// GoogleTest builds a new fixture object for each test, so no key or button state passes from one
// test to the next through the server. client_ is declared after x_ and is therefore destroyed
// before it, while its server still exists.
class XInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test meets the null x_ that is
    // left here.
    if (!testing::HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    x_ = XServer::Xvfb(kW, kH);
    testing::UseDisplay(*x_);
  }
  // Sets the layout before making the client, so the client starts out under the new key map.
  // Tests that go through setxkbmap themselves keep the same order.
  void Layout(const std::string& layout) {
    testing::SetLayout(x_->Name(), layout);
    client_ = std::make_unique<XClient>(x_->Name());
  }
  // A full stroke, down and then up. ASSERT_TRUE in a helper leaves only the helper: after a
  // failure here the calling test is marked failed but runs on.
  void Press(Input& in, const std::string& code) {
    ASSERT_TRUE(in.Key({code, true}));
    ASSERT_TRUE(in.Key({code, false}));
  }

  // Also passed to Mouse as the screen size, so positions on the screen run from 0 to 319 and from
  // 0 to 199.
  static constexpr int kW = 320;
  static constexpr int kH = 200;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<XClient> client_;
};

// The same physical keys make each layout's own characters, however the server numbers
// its keys.
TEST_F(XInputTest, KeysMakeTheLayoutsCharacters) {
  if (!testing::HaveProgram("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed";
  struct Case {
    // Code names, not keysyms; they go down before the key and come up after it, so the modifier
    // covers the whole stroke.
    std::vector<std::string> held;  // held down around the key
    std::string code;
    std::string us, de;
  } cases[] = {
      {{}, "KeyY", "y", "z"},
      {{}, "KeyZ", "z", "y"},
      {{}, "Minus", "minus", "ssharp"},
      {{}, "Semicolon", "semicolon", "odiaeresis"},
      {{}, "IntlBackslash", "less", "less"},
      {{"ShiftLeft"}, "Digit2", "at", "quotedbl"},
      {{"ShiftRight"}, "KeyA", "A", "A"},
      {{"AltRight"}, "KeyQ", "q", "at"},
      {{}, "ArrowUp", "Up", "Up"},
      {{}, "Numpad8", "KP_Up", "KP_Up"},
      {{}, "NumpadEnter", "KP_Enter", "KP_Enter"},
      {{}, "Delete", "Delete", "Delete"},
      {{}, "MetaLeft", "Super_L", "Super_L"},
      {{}, "ControlRight", "Control_R", "Control_R"},
      {{}, "PrintScreen", "Print", "Print"},
      {{}, "Home", "Home", "Home"},
      {{}, "ContextMenu", "Menu", "Menu"},
      {{}, "Escape", "Escape", "Escape"},
  };
  // The servers number their keys their own way: evdev's numbers, or the older set of
  // XFree86 (where evdev's ArrowUp would be Print and its AltRight KP_Enter).
  const struct {
    // The third row repeats the us layout under other key numbers and must give the very same
    // characters as the first.
    std::string layout, keycodes;
  } keyboards[] = {{"us", "evdev"}, {"de", "evdev"}, {"us", "xfree86"}};
  for (const auto& k : keyboards) {
    // The new server starts before the assignment destroys the old one, so for a moment both run.
    // UseDisplay has to be called again for the new one before NewInput, which takes no display
    // name.
    x_ = XServer::Xvfb(kW, kH);  // a PC with that keyboard
    testing::UseDisplay(*x_);
    testing::Run({"setxkbmap", "-display", x_->Name(), "-layout", k.layout, "-keycodes",
                  k.keycodes});
    client_ = std::make_unique<XClient>(x_->Name());
    auto in = NewInput();
    for (const Case& c : cases) {
      for (const auto& h : c.held) ASSERT_TRUE(in->Key({h, true}));
      Press(*in, c.code);
      for (const auto& h : c.held) ASSERT_TRUE(in->Key({h, false}));
      // Only the layout picks the expected column; the key numbering has no say in it. KeyY, for
      // example, must give y on both us keyboards and z on the German one.
      const std::string& want = k.layout == "us" ? c.us : c.de;
      EXPECT_TRUE(client_->WaitKey(KeyPress, want))
          << k.layout << " " << k.keycodes << " " << c.code;
    }
    // Both belong to this round's server and go before the next round replaces it.
    client_.reset();
    in.reset();
  }
}

// A key map loaded while a viewer is connected numbers the keys anew: the keys go to the new
// numbers from then on (under the old ones ArrowUp would be Print).
TEST_F(XInputTest, AKeyMapChangedDuringASessionIsFollowed) {
  if (!testing::HaveProgram("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed";
  testing::Run({"setxkbmap", "-display", x_->Name(), "-layout", "us", "-keycodes", "evdev"});
  client_ = std::make_unique<XClient>(x_->Name());
  // This one Input lives through all the key map changes below. Making a new one after each change
  // would pass even if a running session kept the old numbers.
  auto in = NewInput();
  Press(*in, "ArrowUp");
  EXPECT_TRUE(client_->WaitKey(KeyPress, "Up"));
  // Going to xfree86 and back to evdev checks that the numbers are looked up again after each
  // change, not just after the first.
  for (const char* keycodes : {"xfree86", "evdev"}) {
    testing::Run({"setxkbmap", "-display", x_->Name(), "-layout", "us", "-keycodes", keycodes});
    // The observer is renewed for each key map, so the expected names are read under the new map;
    // the Input under test is not.
    client_ = std::make_unique<XClient>(x_->Name());
    for (const auto& [code, want] : {std::pair{"ArrowUp", "Up"}, {"AltRight", "Alt_R"}}) {
      Press(*in, code);
      EXPECT_TRUE(client_->WaitKey(KeyPress, want)) << keycodes << " " << code;
    }
  }
}

// Mouse carries the full set of held buttons, not single clicks, so each call is checked for the
// difference from the call before. X numbers the buttons 1 left, 2 middle and 3 right, and reports
// wheel notches as presses of 4 up, 5 down, 6 left and 7 right.
TEST_F(XInputTest, PointerPositionsButtonsAndWheels) {
  Layout("us");
  auto in = NewInput();
  ASSERT_TRUE(in->Mouse({.x = 100, .y = 50}, kW, kH));
  EXPECT_TRUE(client_->WaitMotion(100, 50));
  // Each axis is clamped by itself: x 5000 becomes 319 and y -3 becomes 0.
  ASSERT_TRUE(in->Mouse({.x = 5000, .y = -3}, kW, kH));  // kept on the screen
  EXPECT_TRUE(client_->WaitMotion(kW - 1, 0));

  ASSERT_TRUE(in->Mouse({.x = 10, .y = 10, .buttons = kButtonLeft}, kW, kH));
  EXPECT_TRUE(client_->WaitButton(ButtonPress, 1));
  ASSERT_TRUE(in->Mouse({.x = 10, .y = 10, .buttons = kButtonLeft | kButtonRight}, kW, kH));
  EXPECT_TRUE(client_->WaitButton(ButtonPress, 3));
  // One message can release and press at once: going from left and right to middle alone lets go
  // of 1 and 3 and presses 2.
  ASSERT_TRUE(in->Mouse({.x = 10, .y = 10, .buttons = kButtonMiddle}, kW, kH));
  EXPECT_TRUE(client_->WaitButton(ButtonRelease, 1));
  EXPECT_TRUE(client_->WaitButton(ButtonRelease, 3));
  EXPECT_TRUE(client_->WaitButton(ButtonPress, 2));
  ASSERT_TRUE(in->Mouse({.x = 10, .y = 10}, kW, kH));
  EXPECT_TRUE(client_->WaitButton(ButtonRelease, 2));

  // 120 is one notch, away from the user (up) when positive; parts of a notch add up.
  ASSERT_TRUE(in->Mouse({.x = 10, .y = 10, .wheel = -240}, kW, kH));
  EXPECT_TRUE(client_->WaitButton(ButtonPress, 5));
  EXPECT_TRUE(client_->WaitButton(ButtonPress, 5));
  // 60 is half a notch and is kept for later; the next 60 completes 120 and gives one press of
  // button 4. The horizontal wheel is counted apart, and its 120 in the same message gives button
  // 7.
  ASSERT_TRUE(in->Mouse({.x = 10, .y = 10, .wheel = 60}, kW, kH));
  ASSERT_TRUE(in->Mouse({.x = 10, .y = 10, .wheel = 60, .hwheel = 120}, kW, kH));
  EXPECT_TRUE(client_->WaitButton(ButtonPress, 4));
  EXPECT_TRUE(client_->WaitButton(ButtonPress, 7));
  ASSERT_TRUE(in->Mouse({.x = 10, .y = 10, .hwheel = -120}, kW, kH));
  EXPECT_TRUE(client_->WaitButton(ButtonPress, 6));

  // A width of 1 is refused as an unknown size, even though the height is valid.
  auto unknown = in->Mouse({.x = 1, .y = 1}, 1, kH);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "screen size unknown");
  EXPECT_TRUE(in->Key({"Pause", true}));  // not in the table: nothing, no error
}

TEST_F(XInputTest, ReleaseLetsGoOfWhatIsHeld) {
  Layout("us");
  auto in = NewInput();
  ASSERT_TRUE(in->Key({"ShiftLeft", true}));
  ASSERT_TRUE(in->Key({"KeyA", true}));
  ASSERT_TRUE(in->Mouse({.x = 5, .y = 5, .buttons = kButtonLeft}, kW, kH));
  EXPECT_TRUE(client_->WaitButton(ButtonPress, 1));
  in->Release();
  // The keysym depends on whether Shift is still down when A comes up, so either case is accepted
  // and the order of the releases stays open.
  EXPECT_TRUE(client_->WaitFor([](const testing::XEventSeen& e) {
    return e.type == KeyRelease && (e.keysym == "a" || e.keysym == "A");
  }));
  EXPECT_TRUE(client_->WaitKey(KeyRelease, "Shift_L"));
  EXPECT_TRUE(client_->WaitButton(ButtonRelease, 1));
}

// A viewer that goes away with keys down leaves nothing pressed on this PC.
TEST_F(XInputTest, ASessionEndedWithKeysDownReleasesThem) {
  Layout("us");
  int fds[2];
  // A connected pair stands in for the network: what is written to one end is read at the other.
  // Each stream is made from one of the two descriptors.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto agent_end = base::NewSocketStream(fds[0]);
  auto viewer = base::NewSocketStream(fds[1]);
  // The session runs on its own task, since this test plays the viewer at the same time. The
  // stream is captured by value, so the task holds its own handle to it.
  auto session = base::StartTask("session", [agent_end] {
    ServeSession(agent_end, nullptr, [] { return base::Result<std::shared_ptr<Screen>>(NewScreen()); },
                 NewInput, nullptr, nullptr, nullptr);
  });
  auto w = NewWriter(viewer);
  // The viewer's name goes first and the Hello is read before any input is sent, so the keys below
  // reach a session that is already running.
  ASSERT_TRUE(w->Write(MsgViewer, Encode("Sam")));
  auto hello = Read(*viewer);
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->type, MsgHello);
  ASSERT_TRUE(w->Write(MsgKey, Encode(Key{"ControlLeft", true})));
  ASSERT_TRUE(w->Write(MsgMouse, Encode(Mouse{.x = 3, .y = 3, .buttons = kButtonRight})));
  // Seeing both presses before closing proves that the key and the button are really down;
  // otherwise the close could come before the input was handled.
  EXPECT_TRUE(client_->WaitKey(KeyPress, "Control_L"));
  EXPECT_TRUE(client_->WaitButton(ButtonPress, 3));
  // Closing without any key-up message is the case under test. Waiting for the task to end comes
  // next, so the releases checked below can only come from the session's own ending.
  viewer->Close();
  session.Wait();
  EXPECT_TRUE(client_->WaitKey(KeyRelease, "Control_L"));
  EXPECT_TRUE(client_->WaitButton(ButtonRelease, 3));
}

}  // namespace
}  // namespace tarn::remote
