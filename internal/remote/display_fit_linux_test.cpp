#include <gtest/gtest.h>  // before Xlib, whose macros (None, Bool) would break it

#include <X11/extensions/Xrandr.h>
#include <sys/socket.h>

#include "internal/base/fd_stream.h"
#include "internal/base/task.h"
#include "internal/remote/display_fit.h"
#include "internal/remote/input.h"
#include "internal/remote/reader.h"
#include "internal/remote/screen.h"
#include "internal/remote/session.h"
#include "internal/remote/writer.h"
#include "internal/remote/x_server_test.h"

namespace tarn::remote {
namespace {

using testing::XServer;

const std::vector<std::string> kModelines = {
    R"("1920x1080" 173.00 1920 2048 2248 2576 1080 1083 1088 1120 -hsync +vsync)",
    R"("1366x768" 85.25 1366 1440 1576 1784 768 771 781 798 -hsync +vsync)",
    R"("1280x720" 74.50 1280 1344 1472 1664 720 723 728 748 -hsync +vsync)",
    R"("1024x768" 63.50 1024 1072 1176 1328 768 771 775 798 -hsync +vsync)",
};

class XDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("Xorg") ||
        access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0) {
      GTEST_SKIP() << "Xorg with the dummy driver is not installed";
    }
    x_ = XServer::DummyXorg(kModelines);
    testing::UseDisplay(*x_);
  }
  // The size of the screen as the server has it now.
  ScreenSize Current() {
    ::Display* d = testing::OpenDisplay(x_->Name());
    XRRScreenConfiguration* c = XRRGetScreenInfo(d, DefaultRootWindow(d));
    Rotation r;
    int n;
    XRRScreenSize* sizes = XRRConfigSizes(c, &n);
    const SizeID i = XRRConfigCurrentConfiguration(c, &r);
    ScreenSize s{sizes[i].width, sizes[i].height};
    XRRFreeScreenConfigInfo(c);
    XCloseDisplay(d);
    return s;
  }
  std::unique_ptr<XServer> x_;
};

TEST_F(XDisplayTest, ViewerSizesSwitchTheModeAndZeroRestoresIt) {
  ASSERT_EQ(Current(), (ScreenSize{1920, 1080}));
  auto display = NewDisplay();
  EXPECT_EQ(display->Fit(1366, 768).value(), (ScreenSize{1366, 768}));
  EXPECT_EQ(Current(), (ScreenSize{1366, 768}));
  EXPECT_EQ(display->Fit(1280, 720).value(), (ScreenSize{1280, 720}));
  EXPECT_EQ(Current(), (ScreenSize{1280, 720}));
  EXPECT_EQ(display->Fit(700, 500).value(), (ScreenSize{1280, 720}));  // too small: no change
  EXPECT_EQ(display->Fit(0, 0).value(), (ScreenSize{1920, 1080}));
  EXPECT_EQ(Current(), (ScreenSize{1920, 1080}));

  EXPECT_EQ(display->Fit(1024, 768).value(), (ScreenSize{1024, 768}));
  display->Restore();
  EXPECT_EQ(Current(), (ScreenSize{1920, 1080}));
  display->Restore();  // nothing saved: nothing happens
  EXPECT_EQ(Current(), (ScreenSize{1920, 1080}));
}

// Two viewers' sessions share the display: the mode before the first change comes back when
// the last session that changed it lets go, and not before.
TEST_F(XDisplayTest, TheOriginalModeComesBackWithTheLastFittingSession) {
  auto first = NewDisplay(), second = NewDisplay();
  EXPECT_EQ(first->Fit(1366, 768).value(), (ScreenSize{1366, 768}));
  EXPECT_EQ(second->Fit(1024, 768).value(), (ScreenSize{1024, 768}));
  first->Restore();  // the first viewer leaves; the second still watches
  EXPECT_EQ(Current(), (ScreenSize{1024, 768}));
  EXPECT_EQ(first->Fit(1280, 720).value(), (ScreenSize{1280, 720}));  // and comes back
  EXPECT_EQ(second->Fit(0, 0).value(), (ScreenSize{1280, 720}));
  first->Restore();
  EXPECT_EQ(Current(), (ScreenSize{1920, 1080}));

  // Which of them leaves last does not matter; a fitter that never changed holds nothing.
  auto idle = NewDisplay();
  EXPECT_EQ(idle->Fit(700, 500).value(), (ScreenSize{1920, 1080}));
  EXPECT_EQ(second->Fit(1366, 768).value(), (ScreenSize{1366, 768}));
  EXPECT_EQ(first->Fit(1280, 720).value(), (ScreenSize{1280, 720}));
  idle->Restore();
  second->Restore();
  EXPECT_EQ(Current(), (ScreenSize{1280, 720}));
  first->Restore();
  EXPECT_EQ(Current(), (ScreenSize{1920, 1080}));
}

TEST_F(XDisplayTest, TwoMonitorsAreLeftAlone) {
  testing::Run({"xrandr", "--addmode", "DUMMY1", "1024x768"}, x_->Env());
  testing::Run({"xrandr", "--output", "DUMMY1", "--mode", "1024x768", "--right-of", "DUMMY0"},
               x_->Env());
  auto display = NewDisplay();
  auto fitted = display->Fit(1366, 768);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(Current(), *fitted);
  EXPECT_NE(fitted->w, 1366);
}

// The viewer's size reaches the agent's screen as a new MsgHello, and the session's end puts
// the mode back.
TEST_F(XDisplayTest, TheSessionsEndRestoresTheMode) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto agent_end = base::NewSocketStream(fds[0]);
  auto viewer = base::NewSocketStream(fds[1]);
  auto session = base::StartTask("session", [agent_end] {
    ServeSession(agent_end, nullptr,
                 [] { return base::Result<std::shared_ptr<Screen>>(NewScreen()); }, NewInput,
                 nullptr, NewDisplay, nullptr);
  });
  auto w = NewWriter(viewer);
  ASSERT_TRUE(w->Write(MsgViewer, Encode("Sam")));
  ASSERT_TRUE(w->Write(MsgViewSize, Encode(ViewSize{1280, 720})));
  bool resized = false;
  for (int i = 0; i < 200 && !resized; ++i) {
    auto m = Read(*viewer);
    ASSERT_TRUE(m);
    resized = m->type == MsgHello && m->payload[0] == (1280 & 0xFF) && m->payload[1] == 1280 >> 8;
  }
  EXPECT_TRUE(resized);
  EXPECT_EQ(Current(), (ScreenSize{1280, 720}));
  ASSERT_TRUE(w->Write(MsgBye, Encode("")));
  session.Wait();
  EXPECT_EQ(Current(), (ScreenSize{1920, 1080}));
}

}  // namespace
}  // namespace tarn::remote
