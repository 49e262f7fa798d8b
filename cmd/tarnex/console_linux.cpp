#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "cmd/tarnex/console.h"
#include "internal/base/system_error.h"

namespace tarn::cli {

bool StdinIsTerminal() {
  termios mode{};
  return ::tcgetattr(STDIN_FILENO, &mode) == 0;
}

base::Result<std::string> ReadHiddenLine() {
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return base::Fail(base::ErrnoError("read password"));
  termios hidden = mode;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) != 0) {
    return base::Fail(base::ErrnoError("read password"));
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode);
  if (!got) return base::Fail(base::Error("read password: end of input"));
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace tarn::cli
