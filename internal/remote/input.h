// The injector of the viewer's mouse and keyboard on this PC: absolute pointer moves, button
// transitions from the last button state, wheel notches, and keys by scan code, so that this
// PC's own keyboard layout makes the characters. It remembers what it holds down and lets go
// of all of it in Release.
//
// Thread-safety: Key, Mouse and Release serialise themselves; call them from any task.
#pragma once

#include <memory>

#include "internal/remote/desktop.h"

namespace tarn::remote {

// An injector with no keys and no buttons held, on this PC's display (on X11 the display that
// DISPLAY names).
std::shared_ptr<Input> NewInput();

}  // namespace tarn::remote
