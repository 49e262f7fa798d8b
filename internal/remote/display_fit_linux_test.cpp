#include <gtest/gtest.h>  // before Xlib, whose macros (None, Bool) would break it

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/fd_stream.h"
#include "internal/base/task.h"
#include "internal/remote/banner.h"
#include "internal/remote/display_fit.h"
#include "internal/remote/input.h"
#include "internal/remote/reader.h"
#include "internal/remote/screen.h"
#include "internal/remote/session.h"
#include "internal/remote/writer.h"
// Last: Xlib's macros would break the headers above.
#include "internal/remote/banner_test.h"
#include "internal/remote/x_server_test.h"

namespace tarn::remote {
namespace {

using testing::XServer;

class XDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveDummyXorg()) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
    x_ = XServer::DummyXorg(testing::kDummyModelines);
    testing::UseDisplay(*x_);
  }
  // The size of the screen as the server has it now.
  ScreenSize Current() {
    const auto [w, h] = testing::CurrentMode(x_->Name());
    return {w, h};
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

// The console agent serves each viewer from a process of its own: the mode before the first
// change comes back with the last fitter to let go in any of them, and a process that ends
// while it holds the display leaves the mode to put back to the others.
TEST_F(XDisplayTest, TheOriginalModeComesBackWithTheLastFitterOfAnyProcess) {
  // A fitter in a process of its own: it fits when told "f", lets go when told "r", and ends
  // without letting go when its pipe closes; it answers each step with one byte.
  struct Other {
    pid_t pid = -1;
    int to = -1, from = -1;
    void Tell(char c) {
      ASSERT_EQ(::write(to, &c, 1), 1);
      char done = 0;
      ASSERT_EQ(::read(from, &done, 1), 1);
    }
    void End() {
      ::close(to);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ::close(from);
    }
  };
  const auto start = [] {
    int down[2], up[2];
    EXPECT_EQ(::pipe(down), 0);
    EXPECT_EQ(::pipe(up), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      auto display = NewDisplay();
      for (char c; ::read(down[0], &c, 1) == 1;) {
        if (c == 'f') (void)display->Fit(1366, 768);
        if (c == 'r') display->Restore();
        (void)!::write(up[1], &c, 1);
      }
      ::_exit(0);  // without letting go, as a process that is killed
    }
    ::close(down[0]);
    ::close(up[1]);
    return Other{.pid = pid, .to = down[1], .from = up[0]};
  };

  Other other = start();
  other.Tell('f');
  EXPECT_EQ(Current(), (ScreenSize{1366, 768}));
  auto mine = NewDisplay();
  EXPECT_EQ(mine->Fit(1024, 768).value(), (ScreenSize{1024, 768}));
  other.Tell('r');  // the other viewer leaves; this one still watches
  EXPECT_EQ(Current(), (ScreenSize{1024, 768}));
  mine->Restore();
  EXPECT_EQ(Current(), (ScreenSize{1920, 1080}));
  other.End();

  Other gone = start();
  gone.Tell('f');
  gone.End();  // ended while holding: its mode stays for now
  EXPECT_EQ(Current(), (ScreenSize{1366, 768}));
  EXPECT_EQ(mine->Fit(1280, 720).value(), (ScreenSize{1280, 720}));
  mine->Restore();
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

// A session on this display with its banner, and the viewer's end of it.
class FittedSession {
 public:
  FittedSession() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto agent_end = base::NewSocketStream(fds[0]);
    viewer_ = base::NewSocketStream(fds[1]);
    session_ = base::StartTask("session", [agent_end] {
      ServeSession(agent_end, nullptr,
                   [] { return base::Result<std::shared_ptr<Screen>>(NewScreen()); }, NewInput,
                   ShowBanner, NewDisplay, nullptr);
    });
    w_ = NewWriter(viewer_);
    EXPECT_TRUE(w_->Write(MsgViewer, Encode("Sam")));
  }
  ~FittedSession() {
    viewer_->Close();
    session_.Wait();
  }

  // Asks for the viewer's size and reads until the screen has the width.
  bool Fit(ViewSize size, uint32_t width) {
    if (!w_->Write(MsgViewSize, Encode(size))) return false;
    for (int i = 0; i < 400; ++i) {
      auto m = Read(*viewer_);
      if (!m) return false;
      if (m->type == MsgHello && m->payload[0] == (width & 0xFF) && m->payload[1] == width >> 8) {
        return true;
      }
    }
    return false;
  }
  void Bye() {
    EXPECT_TRUE(w_->Write(MsgBye, Encode("")));
    session_.Wait();
  }
  // Reads to the stream's end; the text of the last MsgBye, none without one.
  std::optional<std::string> LastBye() {
    std::optional<std::string> bye;
    while (auto m = Read(*viewer_)) {
      if (m->type == MsgBye) bye = DecodeText(m->payload).value_or("");
    }
    return bye;
  }

 private:
  std::shared_ptr<base::Stream> viewer_;
  base::Task session_;
  std::shared_ptr<Writer> w_;
};

// The viewer's size reaches the agent's screen as a new MsgHello, and the session's end puts
// the mode back.
TEST_F(XDisplayTest, TheSessionsEndRestoresTheMode) {
  FittedSession session;
  EXPECT_TRUE(session.Fit({1280, 720}, 1280));
  EXPECT_EQ(Current(), (ScreenSize{1280, 720}));
  session.Bye();
  EXPECT_EQ(Current(), (ScreenSize{1920, 1080}));
}

// The X server goes away during a session: the viewer hears why before its stream ends.
TEST_F(XDisplayTest, AViewerHearsWhyWhenTheXServerGoesAway) {
  FittedSession session;
  EXPECT_TRUE(session.Fit({1280, 720}, 1280));
  x_.reset();
  const auto bye = session.LastBye();
  ASSERT_TRUE(bye) << "the stream ended without a reason";
  EXPECT_NE(bye->find("the X display is gone"), std::string::npos) << *bye;
}

// The banner follows every change of the screen's size: centred and whole on the screen.
TEST_F(XDisplayTest, TheBannerFollowsTheFittedScreen) {
  ::Display* d = testing::OpenDisplay(x_->Name());
  const auto centred_on = [&](int width) {
    std::optional<XWindowAttributes> b;
    for (int i = 0; i < 500; ++i, usleep(10000)) {
      b = testing::FindBanner(d);
      if (b && b->x == (width - b->width) / 2 && b->x >= 0 && b->x + b->width <= width) break;
    }
    return b && b->x == (width - b->width) / 2 && b->x + b->width <= width;
  };
  FittedSession session;
  EXPECT_TRUE(centred_on(1920));
  for (auto [size, width] : {std::pair{ViewSize{1024, 768}, 1024}, {ViewSize{1366, 768}, 1366},
                             {ViewSize{0, 0}, 1920}}) {
    ASSERT_TRUE(session.Fit(size, width)) << width;
    EXPECT_TRUE(centred_on(width)) << width;
  }
  session.Bye();
  XCloseDisplay(d);
}

}  // namespace
}  // namespace tarn::remote
