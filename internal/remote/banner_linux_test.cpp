// The viewing banner on a real display: one banner for every viewer, as wide as its whole
// text and centred, clicks that stop the viewers still there, and banners that raise
// themselves over other windows but never fight each other for the top.
#include "internal/remote/banner_test.h"

#include <X11/extensions/XTest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/remote/x_server_test.h"

namespace tarn::remote {
namespace {

using namespace std::chrono_literals;
using testing::Banners;
using testing::ShotText;
using testing::WaitForBanner;
using testing::XServer;

// Records which viewers' stop actions ran.
struct Stops {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> stopped;
  std::function<void()> Of(std::string who) {
    return [this, who] {
      std::lock_guard lock(mu);
      stopped.push_back(who);
      cv.notify_all();
    };
  }
};

class BannerTest : public ::testing::Test {
 protected:
  void Start(int w, int h) {
    if (!testing::HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    x_ = XServer::Xvfb(w, h);
    testing::UseDisplay(*x_);
    d_ = testing::OpenDisplay(x_->Name());
  }
  void TearDown() override {
    for (auto& hide : hides_) hide();
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  void Show(const std::string& viewer) {
    hides_.push_back(ShowBanner(viewer, stops_->Of(viewer)));
  }
  // Waits until the banner is `width` wide; its geometry then.
  std::optional<XWindowAttributes> BannerOfWidth(int width) {
    std::optional<XWindowAttributes> b;
    for (int i = 0; i < 500 && !(b && b->width == width); ++i, usleep(10000)) b = WaitForBanner(d_);
    return b;
  }
  // Waits until the banner grows past its base width; its geometry then.
  std::optional<XWindowAttributes> WiderBanner() {
    std::optional<XWindowAttributes> b;
    for (int i = 0; i < 500 && !(b && b->width > kBannerWidth); ++i, usleep(10000)) {
      b = WaitForBanner(d_);
    }
    return b;
  }
  // The text lies whole inside the banner, clear of its edges.
  static void ExpectWholeText(const testing::TextSpan& text, const XWindowAttributes& b) {
    ASSERT_TRUE(text.Drawn());
    EXPECT_GE(text.left, 14);
    EXPECT_LT(text.right, b.width - 8);
  }

  std::unique_ptr<XServer> x_;
  ::Display* d_ = nullptr;
  std::shared_ptr<Stops> stops_ = std::make_shared<Stops>();  // a stop may outlive a test
  std::vector<std::function<void()>> hides_;
};

TEST(BannerText, NamesEveryViewerOnce) {
  EXPECT_EQ(BannerText({}), "");
  EXPECT_EQ(BannerText({"Sam"}), "Sam is viewing this screen — click to stop");
  EXPECT_EQ(BannerText({"Sam", "Ana"}), "Sam and Ana are viewing this screen — click to stop");
  EXPECT_EQ(BannerText({"Sam", "Ana", "Kim"}),
            "Sam, Ana and Kim are viewing this screen — click to stop");
  EXPECT_EQ(BannerText({"pc-b", "pc-b"}), "pc-b is viewing this screen — click to stop");
  EXPECT_EQ(BannerText({"Sam", "pc-b", "Sam"}),
            "Sam and pc-b are viewing this screen — click to stop");
}

// Two views of one device and a third viewer: one banner, its text whole at every moment,
// and the two processes it costs, this one and the X server, stay idle.
TEST_F(BannerTest, ViewersShareOneBannerThatHoldsTheirWholeText) {
  Start(1024, 400);
  Show("pc-b");
  Show("pc-b");
  auto b = BannerOfWidth(kBannerWidth);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->x, (1024 - kBannerWidth) / 2);
  EXPECT_EQ(Banners(d_).size(), 1u);

  Show("Ana's laptop in the meeting room (ana@example.com)");
  b = WiderBanner();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->x, (1024 - b->width) / 2);
  EXPECT_EQ(b->y, 0);
  const double self = testing::CPUSeconds(getpid()), server = testing::CPUSeconds(x_->Pid());
  for (int i = 0; i < 10; ++i) {
    const auto now = WaitForBanner(d_);
    ASSERT_TRUE(now);
    EXPECT_EQ(Banners(d_).size(), 1u);
    ExpectWholeText(ShotText(d_, *now), *now);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(testing::CPUSeconds(getpid()) - self, 0.3);
  EXPECT_LT(testing::CPUSeconds(x_->Pid()) - server, 0.3);

  // The long name leaves: the banner comes back to its base width; the last view takes it.
  hides_[2]();
  ASSERT_TRUE(BannerOfWidth(kBannerWidth));
  hides_[0]();
  hides_[1]();
  for (int i = 0; i < 500 && !Banners(d_).empty(); ++i) usleep(10000);
  EXPECT_TRUE(Banners(d_).empty());
}

// A text that would not fit the screen at the banner's font is drawn smaller: the banner
// stays on the screen and the text whole.
TEST_F(BannerTest, ATextWiderThanTheScreenIsDrawnSmaller) {
  Start(640, 400);
  Show("Reception desk");
  Show("Ana's laptop");
  Show("Kim (kim@example.com)");
  auto b = WiderBanner();
  ASSERT_TRUE(b);
  EXPECT_LE(b->width, 640);
  EXPECT_EQ(b->x, (640 - b->width) / 2);
  ExpectWholeText(ShotText(d_, *b), *b);
}

// Two viewers, one leaves: a click on the banner stops the one still there, and only it.
TEST_F(BannerTest, AClickStopsTheViewersStillThere) {
  Start(640, 400);
  Show("Sam");
  Show("Ana");
  hides_[0]();
  auto banner = WaitForBanner(d_);
  ASSERT_TRUE(banner);
  XTestFakeMotionEvent(d_, -1, banner->x + 20, 10, CurrentTime);
  XTestFakeButtonEvent(d_, 1, True, CurrentTime);
  XTestFakeButtonEvent(d_, 1, False, CurrentTime);
  XSync(d_, False);
  {
    std::unique_lock lock(stops_->mu);
    EXPECT_TRUE(stops_->cv.wait_for(lock, 10s, [&] { return !stops_->stopped.empty(); }));
  }
  std::this_thread::sleep_for(200ms);  // time for a wrong stop
  std::lock_guard lock(stops_->mu);
  EXPECT_EQ(stops_->stopped, std::vector<std::string>{"Ana"});
}

// A window over the banner, override-redirect like a menu or a full-screen program: the
// banner rises over it again.
::Window Cover(::Display* d, int x, int w, bool banner) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0x336699;
  a.event_mask = VisibilityChangeMask;
  const ::Window win = XCreateWindow(d, DefaultRootWindow(d), x, 0, w, 60, 0, CopyFromParent,
                                     InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  if (banner) {
    std::string cls(kBannerClass);
    XClassHint hint{cls.data(), cls.data()};
    XSetClassHint(d, win, &hint);
  }
  XMapRaised(d, win);
  XSync(d, False);
  return win;
}

bool BannerOnTop(::Display* d) {
  const auto windows = testing::TopWindows(d);
  return !windows.empty() && windows.back().second == kBannerTitle;
}

// Another agent's banner over this one is left on top, also one that raises itself whenever
// it is covered: neither raises over the other, and the display stays idle.
TEST_F(BannerTest, ItRisesOverWindowsButNeverOverAnotherBanner) {
  Start(1024, 400);
  Show("Sam");
  ASSERT_TRUE(WaitForBanner(d_));
  Cover(d_, 0, 1024, false);
  bool on_top = false;
  for (int i = 0; i < 500 && !(on_top = BannerOnTop(d_)); ++i) usleep(10000);
  EXPECT_TRUE(on_top);

  // The other banner raises itself on every covering, from a connection of its own.
  ::Display* other = testing::OpenDisplay(x_->Name());
  const ::Window theirs = Cover(other, 200, 624, true);
  std::atomic<bool> stop{false};
  std::thread raiser([&] {
    while (!stop) {
      while (XPending(other) > 0) {
        XEvent e;
        XNextEvent(other, &e);
        if (e.type == VisibilityNotify && e.xvisibility.state != VisibilityUnobscured) {
          XRaiseWindow(other, theirs);
          XFlush(other);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const double self = testing::CPUSeconds(getpid()), server = testing::CPUSeconds(x_->Pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(testing::CPUSeconds(getpid()) - self, 0.3);
  EXPECT_LT(testing::CPUSeconds(x_->Pid()) - server, 0.3);
  const auto windows = testing::TopWindows(d_);
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows.back().first, theirs);
  stop = true;
  raiser.join();
  XCloseDisplay(other);
}

TEST(DPIScale, Sizes) {
  struct Case {
    int dpi;
    int width, height, font;
  } cases[] = {{96, 520, 36, 15}, {144, 780, 54, 22}, {120, 650, 45, 18}, {0, 520, 36, 15},
               {95, 520, 36, 15}};
  for (const Case& c : cases) {
    EXPECT_EQ(DPIScale(kBannerWidth, c.dpi), c.width) << c.dpi;
    EXPECT_EQ(DPIScale(kBannerHeight, c.dpi), c.height) << c.dpi;
    EXPECT_EQ(DPIScale(kBannerFontHeight, c.dpi), c.font) << c.dpi;
  }
}

}  // namespace
}  // namespace tarn::remote
