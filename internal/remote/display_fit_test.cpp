/*
 * Runs PickMode over a table of cases, each with its offered modes, the current mode and the
 * viewer's width and height. The expected result is either one of the offered modes or nullopt,
 * and a mismatch prints the case's name. The cases vary size, aspect, colour depth and refresh
 * rate.
 */
#include "internal/remote/display_fit.h"

#include <gtest/gtest.h>

namespace tarn::remote {
namespace {

TEST(PickMode, BestModeForTheViewer) {
  const DisplayMode current{1920, 1080, 32, 60};
  // A 1024x700 viewer leaves only 800x600 of these, since 1024x768 is 68 lines too tall and the
  // others are wider than 1024; for a 700x500 viewer none fits.
  const std::vector<DisplayMode> offered = {{1920, 1080, 32, 60}, {1600, 900, 32, 60},
                                            {1366, 768, 32, 60},  {1280, 1024, 32, 60},
                                            {1024, 768, 32, 60},  {800, 600, 32, 60}};
  struct Case {
    const char* name;
    std::vector<DisplayMode> modes;
    DisplayMode current;
    int vw, vh;
    // nullopt stands both for no usable mode and for a best mode that has the current size
    // already.
    std::optional<DisplayMode> want;
  } cases[] = {
      {"same aspect", offered, current, 1366, 768, DisplayMode{1366, 768, 32, 60}},
      {"best is the current size", offered, current, 2560, 1440, std::nullopt},
      {"closest aspect that fits", offered, current, 1024, 700, DisplayMode{800, 600, 32, 60}},
      {"viewer below the smallest mode", offered, current, 700, 500, std::nullopt},
      {"larger area within the tolerance",
       {{1360, 768, 32, 60}, {1366, 768, 32, 60}}, current, 1366, 768,
       DisplayMode{1366, 768, 32, 60}},
      {"current depth", {{1366, 768, 24, 60}, {1366, 768, 32, 60}}, current, 1366, 768,
       DisplayMode{1366, 768, 32, 60}},
      {"current rate", {{1366, 768, 32, 75}, {1366, 768, 32, 60}}, current, 1366, 768,
       DisplayMode{1366, 768, 32, 60}},
      {"current rate, other order", {{1366, 768, 32, 60}, {1366, 768, 32, 75}}, current, 1366,
       768, DisplayMode{1366, 768, 32, 60}},
      {"higher rate when none is current", {{1366, 768, 32, 60}, {1366, 768, 32, 75}},
       DisplayMode{1920, 1080, 32, 144}, 1366, 768, DisplayMode{1366, 768, 32, 75}},
      {"too few colours", {{1366, 768, 16, 60}}, current, 1366, 768, std::nullopt},
      {"nothing small enough", {{1920, 1080, 32, 60}}, current, 1024, 768, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PickMode(c.modes, c.current, c.vw, c.vh), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarn::remote
