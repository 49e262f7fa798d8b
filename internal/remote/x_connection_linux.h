// One Xlib connection to a display, owned by the object that uses it (the screen, the input
// injector, the display fitter, a banner). X errors never end the program: a failed request
// is reported to the call that made it, and a display that goes away marks the connection
// lost instead of exiting.
//
// Thread-safety: a connection is used by one thread at a time (its owner's lock or thread).
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace tarn::remote {

class XConnection {
 public:
  // Opens the display (empty: $DISPLAY). With an authority file, its cookie for the display
  // is used instead of the one $XAUTHORITY names.
  static base::Result<std::unique_ptr<XConnection>> Open(const std::string& display = "",
                                                          const std::string& authority = "");
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  ::Display* get() const { return dpy_; }
  ::Window Root() const { return DefaultRootWindow(dpy_); }
  // The display went away; every later request fails.
  bool Lost() const { return lost_->load(); }

  // Sends what is queued and waits for the server; returns the error code of the first
  // request since the last Sync that failed (0: none failed).
  int Sync();

 private:
  XConnection(::Display* dpy, std::shared_ptr<std::atomic<bool>> lost)
      : dpy_(dpy), lost_(std::move(lost)) {}
  ::Display* dpy_;
  std::shared_ptr<std::atomic<bool>> lost_;
};

// "<what>: the X display is gone" when the connection was lost, else "<what> failed".
base::Error XFailure(const XConnection& x, std::string_view what);

}  // namespace tarn::remote
