// Test-only: the viewing banner as a test sees it on the display: its window, where its text
// lies in a picture of it, and the processor time that a process has used.
#pragma once

#include <gtest/gtest.h>  // before Xlib, whose macros (None, Bool) would break it

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/remote/banner.h"

namespace tarn::remote::testing {

// The top-level windows of the display that are viewable, bottom to top, and their titles.
inline std::vector<std::pair<::Window, std::string>> TopWindows(::Display* d) {
  ::Window root, parent, *children = nullptr;
  unsigned n = 0;
  std::vector<std::pair<::Window, std::string>> out;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    char* name = nullptr;
    XFetchName(d, children[i], &name);
    out.emplace_back(children[i], name != nullptr ? name : "");
    if (name != nullptr) XFree(name);
  }
  if (children != nullptr) XFree(children);
  return out;
}

// The banners shown on the display (found by their title), bottom to top.
inline std::vector<XWindowAttributes> Banners(::Display* d) {
  std::vector<XWindowAttributes> out;
  for (const auto& [w, title] : TopWindows(d)) {
    XWindowAttributes a;
    if (title == kBannerTitle && XGetWindowAttributes(d, w, &a)) out.push_back(a);
  }
  return out;
}

inline std::optional<XWindowAttributes> FindBanner(::Display* d) {
  auto all = Banners(d);
  if (all.empty()) return std::nullopt;
  return all.back();
}

// Waits up to 5 s for exactly one banner; the last seen otherwise.
inline std::optional<XWindowAttributes> WaitForBanner(::Display* d) {
  for (int i = 0; i < 500; ++i, usleep(10000)) {
    if (auto all = Banners(d); all.size() == 1) return all[0];
  }
  return FindBanner(d);
}

// Where the light pixels of the text lie in a picture of the screen's area of the banner:
// the first and last column, relative to the banner; none when nothing is written there.
struct TextSpan {
  int left = -1;
  int right = -1;
  bool Drawn() const { return right >= 0; }
};
inline TextSpan ShotText(::Display* d, const XWindowAttributes& banner) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), banner.x, banner.y, banner.width,
                          banner.height, AllPlanes, ZPixmap);
  TextSpan span;
  if (img == nullptr) return span;
  for (int x = 0; x < banner.width; ++x) {
    for (int y = 0; y < banner.height; ++y) {
      const unsigned long p = XGetPixel(img, x, y);
      if (((p >> 16) & 0xFF) > 0xA0 && ((p >> 8) & 0xFF) > 0xA0 && (p & 0xFF) > 0xA0) {
        if (span.left < 0) span.left = x;
        span.right = x;
        break;
      }
    }
  }
  XDestroyImage(img);
  return span;
}

// The processor time a process has used so far, in seconds.
inline double CPUSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {  // the fields after the name count from 3
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace tarn::remote::testing
