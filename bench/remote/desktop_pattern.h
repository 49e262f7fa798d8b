// Pictures for the remote-desktop benchmarks, as captures (blue, green, red, unused): a
// desktop with windows of text, and the content of a window.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "internal/base/encoding.h"

namespace tarn::remote::bench {

// Fills a w × h box of a picture `width` pixels wide, clipped to its `height`.
inline void Fill(base::Bytes& c, int width, int height, int x0, int y0, int w, int h,
                 uint32_t bgr) {
  for (int y = std::max(y0, 0); y < std::min(y0 + h, height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x0 + w, width); ++x) {
      uint8_t* p = &c[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(bgr);
      p[1] = static_cast<uint8_t>(bgr >> 8);
      p[2] = static_cast<uint8_t>(bgr >> 16);
      p[3] = 0;
    }
  }
}

// Lines of text from a small set of glyphs, as real text repeats its letters, in the box.
inline void Text(base::Bytes& c, int width, int height, int x0, int y0, int w, int h,
                 std::mt19937& rng) {
  std::vector<std::array<uint16_t, 12>> glyphs(80);
  for (auto& g : glyphs) {
    for (auto& row : g) row = static_cast<uint16_t>(rng() & 0x7f);
  }
  for (int line = y0 + 14; line + 12 < y0 + h; line += 18) {
    const int len = static_cast<int>(rng() % std::max(1, (w - 20) / 8));
    for (int i = 0; i < len; ++i) {
      const auto& g = glyphs[rng() % glyphs.size()];
      for (int gy = 0; gy < 12; ++gy) {
        for (int gx = 0; gx < 7; ++gx) {
          if ((g[gy] >> gx & 1) != 0) {
            Fill(c, width, height, x0 + 10 + i * 8 + gx, line + gy, 1, 1, 0x101010);
          }
        }
      }
    }
  }
}

// A desktop: a gradient wallpaper, a taskbar, and windows with title bars and text.
// Another `variant` changes every pixel (the wallpaper's hue, the text) and no window.
inline base::Bytes DesktopLike(int width, int height, int variant = 0) {
  base::Bytes c(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &c[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(120 + y / 10 + variant * 7);
      p[1] = static_cast<uint8_t>(60 + x / 16);
      p[2] = static_cast<uint8_t>(30 + (x + y) / 30);
    }
  }
  Fill(c, width, height, 0, height - 40, width, 40, 0x202020 + variant);
  std::mt19937 rng(3 + variant);
  const struct {
    int x, y, w, h;
  } windows[] = {{80, 60, 1100, 760}, {900, 200, 900, 700}, {300, 500, 700, 450}};
  for (const auto& win : windows) {
    Fill(c, width, height, win.x, win.y, win.w, 30, 0x3c3c3c);
    Fill(c, width, height, win.x, win.y + 30, win.w, win.h - 30, 0xffffff - variant);
    Text(c, width, height, win.x, win.y + 30, win.w, win.h - 30, rng);
  }
  return c;
}

// A window of w × h: a title bar and text on white.
inline base::Bytes WindowLike(int w, int h) {
  base::Bytes c(static_cast<size_t>(w) * h * 4);
  Fill(c, w, h, 0, 0, w, 24, 0x3c3c3c);
  Fill(c, w, h, 0, 24, w, h - 24, 0xfafafa);
  std::mt19937 rng(11);
  Text(c, w, h, 0, 24, w, h - 24, rng);
  return c;
}

}  // namespace tarn::remote::bench
