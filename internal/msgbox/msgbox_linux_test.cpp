/*
 * Tests NoConsole by running it in forked children, because its answer depends on the standard
 * output and controlling terminal of the whole process. The parent opens the possible outputs, the
 * child picks one and reports through its exit status, and the table at the end lists the
 * combinations.
 */
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/msgbox/msgbox.h"

namespace tarn::msgbox {
namespace {

// What the child gets as standard output; kNothing means the descriptor is closed.
enum class Output { kNothing, kDevNull, kFile, kPipe, kSocket, kTerminal };

// NoConsole in a child of its own session (so without a controlling terminal unless
// `controlling_terminal`), its standard output as the case says.
bool NoConsoleIn(Output output, bool controlling_terminal) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
  char file[] = "/tmp/tarn-msgbox-XXXXXX";
  const int file_fd = ::mkstemp(file);
  int pipe_fds[2], socket_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socket_fds), 0);
  const pid_t pid = ::fork();
  // The child leaves with _exit, so it neither runs the test program's exit handlers nor flushes
  // buffers copied from the parent.
  if (pid == 0) {
    ::setsid();
    // Only a session leader without a terminal can take one this way, so setsid has to come first.
    // Status 3 keeps a failed setup apart from the answers 0 and 1.
    if (controlling_terminal && ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(3);
    int fd = -1;
    switch (output) {
      case Output::kNothing: break;
      case Output::kDevNull: fd = ::open("/dev/null", O_WRONLY); break;
      case Output::kFile: fd = file_fd; break;
      case Output::kPipe: fd = pipe_fds[1]; break;
      case Output::kSocket: fd = socket_fds[0]; break;
      case Output::kTerminal: fd = slave; break;
    }
    // For kNothing `fd` is still -1, and closing standard output makes fstat fail in NoConsole.
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
    } else {
      ::close(STDOUT_FILENO);
    }
    ::_exit(NoConsole() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {master, slave, file_fd, pipe_fds[0], pipe_fds[1], socket_fds[0], socket_fds[1]}) {
    ::close(fd);
  }
  ::unlink(file);
  // Death by a signal or a status above 1 means the child gave no answer; the test then fails
  // here, whatever the return value.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(NoConsole, OnlyAProgramStartedWithoutATerminalHasNone) {
  struct Case {
    Output output;
    bool controlling_terminal;
    bool no_console;
    const char* what;
  };
  // The /dev/null rows differ only in the controlling terminal, which decides the result there.
  // The kTerminal row has none, yet counts as a console because its output is a terminal itself.
  const Case cases[] = {
      {Output::kDevNull, false, true, "opened from a desktop: output to nothing"},
      {Output::kSocket, false, true, "opened from a desktop: output to the session's journal"},
      {Output::kNothing, false, true, "no standard output"},
      {Output::kFile, false, false, "output redirected to a file"},
      {Output::kPipe, false, false, "output into a pipe"},
      {Output::kTerminal, false, false, "output on a terminal"},
      {Output::kDevNull, true, false, "run in a terminal with output to nothing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoConsoleIn(c.output, c.controlling_terminal), c.no_console) << c.what;
  }
}

}  // namespace
}  // namespace tarn::msgbox
