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

void Touch(Bytes& capture, int w, int x, int y) {
  capture[(static_cast<size_t>(y) * w + x) * 4] ^= 0xff;
}

TEST(Differ, FirstUpdateIsTheWholeScreenInRGBA) {
  Differ d(100, 70);
  auto f = d.Update(Capture(100, 70, {10, 20, 30, 0}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rects, (std::vector<Rect>{{0, 0, 100, 70}}));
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
            capture[(static_cast<size_t>(yy) * size.w + xx) * 4 + rng() % 3] = value;
          }
        }
      }
      if (round % 17 == 16) d.Reset();
      if (auto f = d.Update(capture)) {
        ASSERT_TRUE(canvas.Paint(*f)) << size.w << "x" << size.h << " round " << round;
      }
      ASSERT_EQ(canvas.rgba, testing::CaptureAsRGBA(capture))
          << size.w << "x" << size.h << " round " << round;
    }
  }
}

TEST(Differ, AnUnchangedCaptureAllocatesNothing) {
  Differ d(300, 200);
  Bytes capture = Capture(300, 200);
  ASSERT_TRUE(d.Update(capture));
  Touch(capture, 300, 100, 100);
  ASSERT_TRUE(d.Update(capture));
  testing::StartAllocProbe();
  const bool sent = d.Update(capture).has_value();
  const auto alloc = testing::StopAllocProbe();
  EXPECT_FALSE(sent);
  EXPECT_EQ(alloc.count, 0u);
}

}  // namespace
}  // namespace tarn::remote
