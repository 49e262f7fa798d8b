// A command of tarnex and the program's entry: the command table's rows, the dispatch with its
// exit statuses, and the error line. Commands print their own results; an error they return
// becomes "error: <text>" on standard error and exit status 1.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarn::cli {

// One command: the arguments after its word; nothing or an error.
using CommandFn = base::Result<void> (*)(std::span<const std::string> args);

struct Command {
  std::string_view word;
  CommandFn run;  // null: not part of this build yet
};

// Runs the command the first argument names (exactly, with case): 0 on success and for help,
// 1 after a command's error, 2 without a command, for an unknown one and for a bad option.
// Without any argument, a program started without a terminal shows a message box that says
// what it is instead of the usage text.
int Dispatch(std::span<const Command> commands, int argc, char** argv);

}  // namespace tarn::cli
