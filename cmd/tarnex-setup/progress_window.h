// The installer's progress window: a small fixed window on the user's display that lists the
// steps of the work, shows the current one with a bar and a message, and at the end either
// the result with "Close" (and, after an installation, "Open NEXLOR Tarn") or the error.
//
// Here the window is drawn with GTK 3, which is loaded only when a window is wanted, so that a
// silent run needs no desktop at all.
//
// Thread-safety: call from the program's main task; the work runs on a task of its own and
// its reports reach the window's thread by the toolkit's main loop.
#pragma once

#include <functional>
#include <string>

#include "cmd/tarnex-setup/install.h"

namespace tarn::setup {

struct WindowRun {
  bool shown = false;  // false: no window could be made, and the work has not run
  base::Result<void> result;
};

struct WindowOptions {
  bool uninstall = false;
  std::string version;
  // Called on the window's thread when the user chose "Open NEXLOR Tarn".
  std::function<void()> open_program;
};

// Runs the work behind the window and returns once the work has ended and the window is gone
// (closing the window does not stop the work).
WindowRun RunWithWindow(const std::function<base::Result<void>(const Progress&)>& work,
                        const WindowOptions& opts);

}  // namespace tarn::setup
