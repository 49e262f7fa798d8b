/*
 * Reads one line from the terminal with echo off while also waiting on a stop context.
 * ReadHiddenLine saves the terminal's mode, turns echo off and lets ReadLine collect the bytes.
 * ReadLine hands its failures back as results, so the saved mode is restored on each of its
 * outcomes.
 */
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/tarnex/console.h"
#include "internal/base/system_error.h"

namespace tarn::cli {
namespace {

// Reads up to the line end, waiting on `stop` too: the line, or why there is none.
base::Result<std::string> ReadLine(int fd, const base::Context& stop) {
  std::string line;
  for (;;) {
    pollfd waits[2] = {{.fd = fd, .events = POLLIN}, {.fd = stop.DoneFd(), .events = POLLIN}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read password"));
    }
    // Stop is checked before input, so a line that arrives at the same moment is dropped.
    if (waits[1].revents != 0) return base::Fail(*stop.Err());
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read password"));
    if (n == 0) return base::Fail(base::Error("read password: end of input"));
    line.append(buf, static_cast<size_t>(n));
    if (const size_t end = line.find('\n'); end != std::string::npos) {
      // Bytes after the line end are discarded with the buffer: "ab\r\ncd" yields "ab".
      line.resize(end);
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
  }
}

}  // namespace

bool StdinIsTerminal() {
  termios mode{};
  return ::tcgetattr(STDIN_FILENO, &mode) == 0;
}

base::Result<std::string> ReadHiddenLine(const base::Context& stop) {
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return base::Fail(base::ErrnoError("read password"));
  termios hidden = mode;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSAFLUSH also throws away unread input, so keys typed before echo went off don't enter the
  // password.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) != 0) {
    return base::Fail(base::ErrnoError("read password"));
  }
  auto line = ReadLine(STDIN_FILENO, stop);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode);
  return line;
}

}  // namespace tarn::cli
