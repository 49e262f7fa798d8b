/*
 * Picks a mode in one pass over the list, keeping the best candidate so far and comparing by
 * aspect, area, depth and rate in that order.
 */
#include "internal/remote/display_fit.h"

#include <cmath>

namespace tarn::remote {
namespace {

// Distances under the tolerance count as zero, so area decides between near-equal shapes: for a
// 1920×1080 viewer, 1366×768 is off by about 0.0009 and ties with 1280×720.
double AspectDistance(const DisplayMode& m, int vw, int vh) {
  const double d = std::abs(static_cast<double>(m.w) / m.h - static_cast<double>(vw) / vh);
  return d < kAspectTolerance ? 0 : d;
}

// Whether the candidate c beats the best so far; ties keep the best.
bool Better(const DisplayMode& c, const DisplayMode& best, const DisplayMode& current, int vw,
            int vh) {
  const double dc = AspectDistance(c, vw, vh), db = AspectDistance(best, vw, vh);
  if (dc != db) return dc < db;
  // Widened before multiplying so that large sizes don't overflow int.
  const long long ac = static_cast<long long>(c.w) * c.h;
  const long long ab = static_cast<long long>(best.w) * best.h;
  if (ac != ab) return ac > ab;
  const bool c_bits = c.bits == current.bits, b_bits = best.bits == current.bits;
  if (c_bits != b_bits) return c_bits;
  if (c.bits != best.bits) return c.bits > best.bits;
  const bool c_hz = c.hz == current.hz, b_hz = best.hz == current.hz;
  if (c_hz != b_hz) return c_hz;
  return c.hz > best.hz;
}

}  // namespace

std::optional<DisplayMode> PickMode(const std::vector<DisplayMode>& modes,
                                    const DisplayMode& current, int vw, int vh) {
  // The minimums here and below also keep the heights that AspectDistance divides by above zero.
  if (vw < kMinModeWidth || vh < kMinModeHeight) return std::nullopt;
  std::optional<DisplayMode> best;
  for (const DisplayMode& m : modes) {
    const bool candidate = m.w >= kMinModeWidth && m.h >= kMinModeHeight && m.w <= vw &&
                           m.h <= vh && m.bits >= kMinModeBits;
    if (candidate && (!best || Better(m, *best, current, vw, vh))) best = m;
  }
  // Only the size counts here: a better depth or rate alone gives no switch.
  if (!best || (best->w == current.w && best->h == current.h)) return std::nullopt;
  return best;
}

}  // namespace tarn::remote
