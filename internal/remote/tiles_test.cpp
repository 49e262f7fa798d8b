/*
 * Feeds made-up captures to a Differ and checks both the rectangles it names and the pixels it
 * carries. Small hand-made changes have their rectangles spelled out; random drawing is checked by
 * painting the frames onto a Canvas and comparing it with the capture, converted separately. State
 * between updates is covered too: what counts as the last frame, what Reset forgets and what a
 * quiet update allocates. The random generators have fixed seeds, so a failure repeats.
 */
#include "internal/remote/tiles.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/remote/alloc_probe_test.h"
#include "internal/remote/viewer_test.h"

namespace tarn::remote {
namespace {

using base::Bytes;
using testing::Canvas;
using testing::InflateRaw;

// A capture of w × h pixels, every pixel (b, g, r, x) = the given bytes.
Bytes Capture(int w, int h, std::array<uint8_t, 4> px = {40, 50, 60, 0}) {
  Bytes c(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < c.size(); i += 4) std::copy(px.begin(), px.end(), c.begin() + i);
  return c;
}

// Inverts the blue byte of one pixel, which changes it whatever its value was. A second Touch of
// the same pixel puts the old value back.
void Touch(Bytes& capture, int w, int x, int y) {
  capture[(static_cast<size_t>(y) * w + x) * 4] ^= 0xff;
}

TEST(Differ, FirstUpdateIsTheWholeScreenInRGBA) {
  Differ d(100, 70);
  // Three different colour values, so that swapped channels would show; the unused byte is 0, so
  // that the 255 must come from the differ.
  auto f = d.Update(Capture(100, 70, {10, 20, 30, 0}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rects, (std::vector<Rect>{{0, 0, 100, 70}}));
  // 100 × 70 pixels × 4 bytes.
  EXPECT_EQ(f->raw, 28000u);
  auto pixels = InflateRaw(f->data);  // zlib reads what the differ wrote
  ASSERT_TRUE(pixels);
  ASSERT_EQ(pixels->size(), 28000u);
  for (size_t i = 0; i < pixels->size(); i += 4) {
    ASSERT_EQ((Bytes{(*pixels)[i], (*pixels)[i + 1], (*pixels)[i + 2], (*pixels)[i + 3]}),
              (Bytes{30, 20, 10, 255}))
        << "pixel " << i / 4;
  }
  EXPECT_EQ(d.Size(), (ScreenSize{100, 70}));
}

TEST(Differ, SendsNothingForAnUnchangedOrMisshapenCapture) {
  Differ d(200, 100);
  const Bytes first = Capture(200, 100);
  ASSERT_TRUE(d.Update(first));
  EXPECT_FALSE(d.Update(first));

  Bytes changed = first;
  // The change is what gives the wrongly sized captures their meaning: had either been taken into
  // the last frame, the later update with `first` would find a difference and return a frame.
  Touch(changed, 200, 5, 5);
  const Bytes short_by_one(changed.begin(), changed.end() - 1);
  Bytes long_by_one = changed;
  long_by_one.push_back(0);
  EXPECT_FALSE(d.Update(short_by_one));
  EXPECT_FALSE(d.Update(long_by_one));
  EXPECT_FALSE(d.Update(first));  // neither touched the previous frame

  d.Reset();
  auto whole = d.Update(first);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->rects, (std::vector<Rect>{{0, 0, 200, 100}}));
}

TEST(Differ, JoinsChangedTilesAlongATileRowOnly) {
  // On 200 × 100 the tile columns start at 0, 64, 128 and 192, the last 8 wide, and the tile rows
  // at 0 and 64, the last 36 high. Pixel (70, 10) thus lies in the tile at (64, 0), and (199, 99)
  // in the one at (192, 64).
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> pixels;
    std::vector<Rect> want;
  } cases[] = {
      {"two tile rows", {{70, 10}, {150, 90}}, {{64, 0, 64, 64}, {128, 64, 64, 36}}},
      {"neighbours join", {{0, 0}, {64, 0}}, {{0, 0, 128, 64}}},
      {"a gap splits", {{0, 0}, {128, 0}}, {{0, 0, 64, 64}, {128, 0, 64, 64}}},
      {"narrow last tile", {{199, 0}}, {{192, 0, 8, 64}}},
      {"short last row", {{199, 99}}, {{192, 64, 8, 36}}},
      {"one column, two rows", {{10, 10}, {10, 70}}, {{0, 0, 64, 64}, {0, 64, 64, 36}}},
      {"a whole tile row", {{1, 63}, {65, 0}, {130, 30}, {199, 63}}, {{0, 0, 200, 64}}},
      {"order: top to bottom, left to right",
       {{150, 80}, {10, 80}, {150, 5}},
       {{128, 0, 64, 64}, {0, 64, 64, 36}, {128, 64, 64, 36}}},
  };
  for (const auto& c : cases) {
    Differ d(200, 100);
    Bytes capture = Capture(200, 100);
    // Uses up the whole-screen first frame, so that the next update shows the touched tiles alone.
    ASSERT_TRUE(d.Update(capture));
    for (auto [x, y] : c.pixels) Touch(capture, 200, x, y);
    auto f = d.Update(capture);
    ASSERT_TRUE(f) << c.what;
    EXPECT_EQ(f->rects, c.want) << c.what;
    EXPECT_FALSE(d.Update(capture)) << c.what << ": the change was taken into the last frame";
  }
}

// Random changes on sizes that are not multiples of the tile: painting every frame's
// rectangles onto a canvas must always give the capture.
TEST(Differ, FramesRebuildTheScreen) {
  std::mt19937 rng(12345);
  // The sizes put the edges to the test: 1 × 1 is a single tile of one pixel, 63 × 129 is narrower
  // than a tile and ends in a tile row one pixel high, and 257 and 65 leave a last column one
  // pixel wide.
  const ScreenSize sizes[] = {{1, 1}, {63, 129}, {130, 77}, {257, 190}, {65, 1}};
  for (const ScreenSize size : sizes) {
    Differ d(size.w, size.h);
    Canvas canvas(size.w, size.h);
    Bytes capture(static_cast<size_t>(size.w) * size.h * 4);
    for (auto& b : capture) b = static_cast<uint8_t>(rng());
    for (int round = 0; round < 60; ++round) {
      const int changes = static_cast<int>(rng() % 4);  // 0: nothing changes this round
      for (int i = 0; i < changes; ++i) {
        const int x = static_cast<int>(rng() % size.w), y = static_cast<int>(rng() % size.h);
        const int w = 1 + static_cast<int>(rng() % std::min(size.w - x, 90));
        const int h = 1 + static_cast<int>(rng() % std::min(size.h - y, 90));
        const uint8_t value = static_cast<uint8_t>(rng());
        for (int yy = y; yy < y + h; ++yy) {
          for (int xx = x; xx < x + w; ++xx) {
            // `rng() % 3` picks blue, green or red and leaves the fourth byte alone, so each write
            // goes to a byte that the viewer's picture depends on.
            capture[(static_cast<size_t>(yy) * size.w + xx) * 4 + rng() % 3] = value;
          }
        }
      }
      // Rounds 16, 33 and 50: a whole screen painted over a canvas already in use must fit in as
      // well.
      if (round % 17 == 16) d.Reset();
      if (auto f = d.Update(capture)) {
        ASSERT_TRUE(canvas.Paint(*f)) << size.w << "x" << size.h << " round " << round;
      }
      // Checked in rounds without a frame too: sending nothing is right only when the canvas
      // already shows the capture.
      ASSERT_EQ(canvas.rgba, testing::CaptureAsRGBA(capture))
          << size.w << "x" << size.h << " round " << round;
    }
  }
}

// A screen larger than one piece of compression, drawn on at random: a window of text, a
// noisy picture, scattered dots, a scroll, a refresh. The frames of four compressing threads
// must be the frames of one, byte for byte, and rebuild the screen.
TEST(Differ, FramesDoNotDependOnTheCompressingThreads) {
  constexpr int kW = 700, kH = 420;
  std::mt19937 rng(99);
  Bytes capture = Capture(kW, kH, {200, 120, 40, 0});
  // Draws a rectangle clipped at the right and bottom edges; `pixel` gets the address of the blue
  // byte, with green and red after it.
  auto fill = [&](int x0, int y0, int w, int h, auto pixel) {
    for (int y = y0; y < std::min(y0 + h, kH); ++y) {
      for (int x = x0; x < std::min(x0 + w, kW); ++x) {
        uint8_t* p = &capture[(static_cast<size_t>(y) * kW + x) * 4];
        pixel(x, y, p);
      }
    }
  };
  // Both differs see the same captures and resets, so their last frames stay equal and the thread
  // count is the one thing that differs.
  Differ one(kW, kH, 1), four(kW, kH, 4);
  Canvas canvas(kW, kH);
  for (int round = 0; round < 24; ++round) {
    const int x = static_cast<int>(rng() % kW), y = static_cast<int>(rng() % kH);
    switch (round % 6) {
      case 0:  // a window with lines of text
        fill(x / 2, y / 2, 400, 300, [&](int px, int py, uint8_t* p) {
          // Of every 18 rows 12 can carry ink and 6 stay blank, like the gaps between lines of
          // text.
          const bool ink = py % 18 < 12 && (px * 7 + py * 3 + round) % 11 < 4;
          std::fill_n(p, 3, ink ? 20 : 255);
        });
        break;
      case 1:  // a photo
        fill(x, y, 300, 200, [&](int, int, uint8_t* p) {
          for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>(rng());
        });
        break;
      case 2:  // a few dots
        for (int i = 0; i < 5; ++i) Touch(capture, kW, (x + i * 131) % kW, (y + i * 77) % kH);
        break;
      case 3:  // the whole screen scrolled by 20 rows
        // Moves the first 20 × 700 × 4 = 56,000 bytes to the end: each row goes up by 20 and the
        // top 20 come back at the bottom.
        std::rotate(capture.begin(), capture.begin() + 20 * kW * 4, capture.end());
        break;
      case 4:  // nothing
        break;
      case 5:
        // The capture stays as it was, so the frame of this round comes from the reset alone.
        // Resetting just one differ would give a frame on one side and none on the other.
        one.Reset();
        four.Reset();
        break;
    }
    const auto a = one.Update(capture);
    const auto b = four.Update(capture);
    ASSERT_EQ(a.has_value(), b.has_value()) << "round " << round;
    // Neither has a frame here, as the assertion above has shown.
    if (!a) continue;
    EXPECT_EQ(a->rects, b->rects) << "round " << round;
    EXPECT_EQ(a->raw, b->raw) << "round " << round;
    EXPECT_TRUE(a->data == b->data) << "round " << round << ": " << a->data.size() << " and "
                                    << b->data.size() << " bytes";
    ASSERT_TRUE(canvas.Paint(*a)) << "round " << round;
    ASSERT_EQ(canvas.rgba, testing::CaptureAsRGBA(capture)) << "round " << round;
  }
}

TEST(Differ, AnUnchangedCaptureAllocatesNothing) {
  Differ d(300, 200);
  Bytes capture = Capture(300, 200);
  ASSERT_TRUE(d.Update(capture));
  Touch(capture, 300, 100, 100);
  ASSERT_TRUE(d.Update(capture));
  // The two updates before have been through both the whole-screen and the changed-tile path. Only
  // one call stands between start and stop, so that allocations of the assertions are not counted.
  testing::StartAllocProbe();
  const bool sent = d.Update(capture).has_value();
  const auto alloc = testing::StopAllocProbe();
  EXPECT_FALSE(sent);
  EXPECT_EQ(alloc.count, 0u);
}

}  // namespace
}  // namespace tarn::remote
