// ServeSession: one viewer's session at a screen agent, from the MsgViewer that opens the
// stream to its close. Both agents (the console agent and the tray's) call it once per
// stream with their own constructors for the screen, input and display, and their banner.
//
// Thread-safety: runs on its caller's task; the banner's stop action may run on any task,
// also after ServeSession has returned.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/remote/desktop.h"
#include "internal/base/stream.h"

namespace tarn::remote {

using NameFn = std::function<std::string()>;
using NewScreenFn = std::function<base::Result<std::shared_ptr<Screen>>()>;
using NewInputFn = std::function<std::shared_ptr<Input>()>;
// Shows the viewing banner for the viewer (its display name); a click on it runs `stop`.
// Returns the action that hides it.
using ShowBannerFn =
    std::function<std::function<void()>(const std::string& viewer, std::function<void()> stop)>;
using NewDisplayFn = std::function<std::shared_ptr<Display>()>;

// Serves one viewer on the stream and always closes it before returning. `name` (this PC's
// name), `show_banner`, `new_display` and `logf` may be empty. `clock` times the viewer's
// silence (Agent).
void ServeSession(std::shared_ptr<base::Stream> stream, NameFn name, NewScreenFn new_screen,
                  NewInputFn new_input, ShowBannerFn show_banner, NewDisplayFn new_display,
                  base::LogFn logf, base::Clock& clock = base::RealClock());

}  // namespace tarn::remote
