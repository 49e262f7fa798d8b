// What a screen agent works on: the screen it captures, the input it injects and the display
// mode it may fit to the viewer. Each platform implements them; a session reaches the
// desktop only through these.
//
// Thread-safety: a session calls the Screen from its frame loop only, and Input and Display
// from its reader task and, on the way out, from the frame loop's task, so implementations
// of Input and Display serialise their own calls.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/remote/proto.h"

namespace tarn::remote {

class Screen {
 public:
  virtual ~Screen() = default;
  // Fills `buffer` (w × h × 4 bytes of the current Size) with the screen, each pixel blue,
  // green, red and a byte without meaning. Given the same buffer as last time, a screen may
  // update only what changed: the caller leaves the buffer's contents alone between captures.
  virtual base::Result<void> Capture(std::span<uint8_t> buffer) = 0;
  // Gives back what the screen holds.
  virtual base::Result<void> Close() = 0;
  // The pointer, relative to the captured screen's top-left corner.
  virtual remote::Cursor Cursor() = 0;
  // The current screen size; called once a frame.
  virtual base::Result<ScreenSize> Size() = 0;
};

class Input {
 public:
  virtual ~Input() = default;
  virtual base::Result<void> Key(const remote::Key& key) = 0;
  // The position refers to the captured screen, of screen_w × screen_h pixels.
  virtual base::Result<void> Mouse(const remote::Mouse& mouse, int screen_w, int screen_h) = 0;
  // Lets go of every key and button that this injector holds down.
  virtual void Release() = 0;
};

class Display {
 public:
  virtual ~Display() = default;
  // Adapts the display to a viewer of that size (0 × 0: lets go of it, as Restore) and
  // returns the size now in force.
  virtual base::Result<ScreenSize> Fit(int width, int height) = 0;
  // Lets go of the display: the mode in force before the first change comes back once no
  // other session holds a change.
  virtual void Restore() = 0;
};

}  // namespace tarn::remote
