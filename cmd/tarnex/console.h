// The console the command line was started from: whether standard input is a terminal, and
// reading one line from it without echo (for passwords). Called from the command's own task.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarn::cli {

bool StdinIsTerminal();

// One line from standard input with the terminal's echo off (the line end dropped). The
// terminal's mode is back as it was when this returns, also when `stop` ends the wait first
// (then the error is the context's).
base::Result<std::string> ReadHiddenLine(const base::Context& stop);

}  // namespace tarn::cli
