// The agent's side of one remote-desktop session: it greets the viewer with MsgHello, sends
// the changed tiles of the screen as MsgFrame and the pointer as MsgCursor at a steady rate,
// and applies the viewer's input, refresh, ping and screen-size messages from a reader task
// of its own. ServeSession sets an Agent up; nothing else runs one.
//
// Thread-safety: Serve runs on its caller's task plus the reader task it starts and joins;
// all messages to the viewer go through the one Writer.
#pragma once

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/remote/desktop.h"
#include "internal/base/stream.h"
#include "internal/remote/writer.h"

namespace tarn::remote {

inline constexpr int kDefaultFPS = 20;

struct Agent {
  std::string name;                  // this PC's name, sent in every MsgHello
  int fps = 0;                       // frames a second; 0 or less means kDefaultFPS
  std::shared_ptr<Screen> screen;    // required
  std::shared_ptr<Input> input;      // required
  std::shared_ptr<Display> display;  // optional; without it MsgViewSize is ignored
  base::LogFn logf;                  // optional
  std::shared_ptr<Writer> writer;    // the stream's writer; none makes a new one
  base::Clock* clock = nullptr;      // times the viewer's silence; none: the machine's clock

  // Serves the viewer on `stream` until it says MsgBye or the stream ends (no error), or
  // until a read, a write or the screen's Size fails, or the viewer has sent nothing for
  // kViewerSilenceLimit (that error). On every way out it stops
  // applying input, restores the display, releases the input and closes the stream.
  base::Result<void> Serve(std::shared_ptr<base::Stream> stream);
};

}  // namespace tarn::remote
