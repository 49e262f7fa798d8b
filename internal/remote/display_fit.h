// Display fitting: switches this PC's display to the mode that suits the viewer's screen
// best, without keeping the change. A session lets go of the display when its viewer asks
// for 0 × 0 and at its end; the mode that was in force before the first change comes back
// when the last session that changed it lets go, so one viewer leaving never takes the mode
// from under another. Only a PC with one monitor is changed.
//
// Thread-safety: Fit and Restore of all fitters serialise themselves; PickMode is a plain
// function.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "internal/remote/desktop.h"

namespace tarn::remote {

// A display mode: size in pixels, colour depth in bits per pixel, refresh rate in hertz.
struct DisplayMode {
  int w = 0;
  int h = 0;
  int bits = 0;
  int hz = 0;
  bool operator==(const DisplayMode&) const = default;
};

inline constexpr int kMinModeWidth = 800;   // the smallest viewer and the smallest mode
inline constexpr int kMinModeHeight = 600;
inline constexpr int kMinModeBits = 24;
inline constexpr double kAspectTolerance = 0.02;
inline constexpr int kMaxModes = 4096;

// The best of `modes` for a viewer of vw × vh: no larger than the viewer, closest in aspect,
// then the largest, then the current depth and rate (else the higher). None when the viewer
// is smaller than the smallest mode, nothing fits, or the best has the current size.
std::optional<DisplayMode> PickMode(const std::vector<DisplayMode>& modes,
                                    const DisplayMode& current, int vw, int vh);

// A session's fitter of this PC's display (on X11 the display that DISPLAY names), not yet
// holding it.
std::shared_ptr<Display> NewDisplay();

}  // namespace tarn::remote
