// Streams over file descriptors: a connected socket, or a pair of pipe ends (one read, one
// written). The stream owns its descriptors and makes them non-blocking.
//
// Close wakes a task blocked in Read or Write through the stream's own context, never by
// closing a descriptor under it: the descriptors are closed once no call is inside them. A
// socket is also shut down at once, so its peer sees the end even while a call is leaving.
// Safe for one reading and one writing task at a time, and Close from any task.
#pragma once

#include <memory>

#include "internal/base/stream.h"

namespace tarn::base {

// A stream on a connected socket (TCP, or one end of a socketpair).
std::shared_ptr<Stream> NewSocketStream(int fd);
// A stream that reads read_fd and writes write_fd, such as two pipe ends. Writing a pipe
// whose reader has gone raises SIGPIPE: a program using one ignores that signal.
std::shared_ptr<Stream> NewPipeStream(int read_fd, int write_fd);

}  // namespace tarn::base
