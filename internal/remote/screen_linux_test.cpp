// gtest before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <random>

#include "internal/remote/screen.h"
#include "internal/remote/x_server_test.h"

namespace tarn::remote {
namespace {

using testing::XServer;

// What the X server itself says the screen holds, in capture layout.
base::Bytes Truth(::Display* d, int w, int h) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, w, h, AllPlanes, ZPixmap);
  base::Bytes out(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      uint8_t* o = &out[(static_cast<size_t>(y) * w + x) * 4];
      o[0] = p & 0xFF;
      o[1] = (p >> 8) & 0xFF;
      o[2] = (p >> 16) & 0xFF;
    }
  }
  XDestroyImage(img);
  return out;
}

// The colour bytes (blue, green, red) of every pixel, the fourth byte left out.
bool SameColours(const base::Bytes& a, const base::Bytes& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i += 4) {
    if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2]) return false;
  }
  return true;
}

class XScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    x_ = XServer::Xvfb(kW, kH);
    testing::UseDisplay(*x_);
    d_ = testing::OpenDisplay(x_->Name());
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  void Fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, DefaultRootWindow(d_), gc, x, y, w, h);
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

  static constexpr int kW = 320;
  static constexpr int kH = 200;
  std::unique_ptr<XServer> x_;
  ::Display* d_ = nullptr;
};

TEST_F(XScreenTest, CapturesKnownPixelsInCaptureLayout) {
  testing::Run({"xsetroot", "-solid", "#102030"}, x_->Env());
  Fill(40, 30, 50, 20, 0xFF8001);
  auto screen = NewScreen();
  ASSERT_EQ(screen->Size().value(), (ScreenSize{kW, kH}));
  base::Bytes buf(kW * kH * 4);
  ASSERT_TRUE(screen->Capture(buf));
  auto at = [&](int x, int y) { return &buf[(y * kW + x) * 4]; };
  EXPECT_EQ(at(0, 0)[0], 0x30);  // blue, green, red
  EXPECT_EQ(at(0, 0)[1], 0x20);
  EXPECT_EQ(at(0, 0)[2], 0x10);
  EXPECT_EQ(at(40, 30)[0], 0x01);
  EXPECT_EQ(at(40, 30)[1], 0x80);
  EXPECT_EQ(at(40, 30)[2], 0xFF);
  EXPECT_EQ(at(89, 49)[2], 0xFF);
  EXPECT_EQ(at(90, 49)[2], 0x10);  // just right of the rectangle
  EXPECT_TRUE(SameColours(buf, Truth(d_, kW, kH)));
}

// Captures into the same buffer fetch only what changed; whatever is drawn, the buffer must
// always equal the screen.
TEST_F(XScreenTest, EveryCaptureEqualsTheScreenAsItChanges) {
  auto screen = NewScreen();
  ASSERT_TRUE(screen->Size());
  base::Bytes buf(kW * kH * 4);
  ASSERT_TRUE(screen->Capture(buf));
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    // From one small change to many scattered ones (more than the damage list keeps).
    const int changes = round % 5 == 4 ? 60 : 1 + round % 4;
    for (int i = 0; i < changes; ++i) {
      const int w = 1 + rng() % 90, h = 1 + rng() % 70;
      Fill(static_cast<int>(rng() % kW) - 20, static_cast<int>(rng() % kH) - 20, w, h,
           rng() & 0xFFFFFF);
    }
    ASSERT_TRUE(screen->Capture(buf));
    ASSERT_TRUE(SameColours(buf, Truth(d_, kW, kH))) << "round " << round;
  }
  // Nothing drawn: the buffer stays right.
  ASSERT_TRUE(screen->Capture(buf));
  EXPECT_TRUE(SameColours(buf, Truth(d_, kW, kH)));
  // Another buffer is filled whole.
  base::Bytes other(kW * kH * 4);
  ASSERT_TRUE(screen->Capture(other));
  EXPECT_TRUE(SameColours(other, Truth(d_, kW, kH)));
}

TEST_F(XScreenTest, CaptureErrors) {
  auto screen = NewScreen();
  base::Bytes buf(kW * kH * 4);
  auto closed = screen->Capture(buf);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "screen not open");
  ASSERT_TRUE(screen->Size());
  base::Bytes shorter(kW * kH * 4 - 1, 0xAB);
  auto small = screen->Capture(shorter);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Text(), "buffer of 255999 bytes for a 320x200 screen");
  EXPECT_EQ(shorter[0], 0xAB);
  ASSERT_TRUE(screen->Close());
  EXPECT_FALSE(screen->Capture(buf));
  EXPECT_TRUE(screen->Size());  // opens again
  EXPECT_TRUE(screen->Capture(buf));
}

TEST_F(XScreenTest, OpeningAMissingDisplayFails) {
  setenv("DISPLAY", ":4095", 1);
  auto size = NewScreen()->Size();
  ASSERT_FALSE(size);
  EXPECT_NE(size.error().Text().find("cannot open the X display :4095"), std::string::npos);
}

TEST_F(XScreenTest, TheCursorArrivesWithItsPositionAndWhetherItShows) {
  auto screen = NewScreen();
  ASSERT_TRUE(screen->Size());
  XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, 100, 50);
  XSync(d_, False);
  EXPECT_EQ(screen->Cursor(), (Cursor{.x = 100, .y = 50, .visible = true}));

  // Programs hide the pointer by giving it a shape without pixels.
  Pixmap empty = XCreatePixmap(d_, DefaultRootWindow(d_), 1, 1, 1);
  XColor black{};
  ::Cursor blank = XCreatePixmapCursor(d_, empty, empty, &black, &black, 0, 0);
  XDefineCursor(d_, DefaultRootWindow(d_), blank);
  XSync(d_, False);
  auto shown = [&] {
    for (int i = 0; i < 500; ++i) {
      (void)screen->Size();  // takes the shape's change
      const Cursor c = screen->Cursor();
      if (!c.visible) return c;
      usleep(10000);
    }
    return screen->Cursor();
  };
  EXPECT_EQ(shown(), (Cursor{.x = 100, .y = 50, .visible = false}));

  XUndefineCursor(d_, DefaultRootWindow(d_));
  XSync(d_, False);
  Cursor c{};
  for (int i = 0; i < 500 && !c.visible; ++i, usleep(10000)) {
    (void)screen->Size();
    c = screen->Cursor();
  }
  EXPECT_TRUE(c.visible);
}

}  // namespace
}  // namespace tarn::remote
