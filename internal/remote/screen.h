// The screen of this PC for the agents: the whole screen of the display, its pixels blue,
// green, red and one unused byte, and the pointer.
//
// Thread-safety: a Screen is used by one task at a time (the session's frame loop, or the
// console agent's desk thread).
#pragma once

#include <memory>

#include "internal/remote/desktop.h"

namespace tarn::remote {

// Makes the process see physical pixels. The agents call it first; on X11 pixels are always
// physical, so there is nothing to do.
void SetDPIAware();

// The whole screen of this PC's display (on X11 the display that DISPLAY names), opened on
// its first Size.
std::shared_ptr<Screen> NewScreen();

}  // namespace tarn::remote
