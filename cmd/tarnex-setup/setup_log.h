// The installer's log: the local date and time and one message a line, appended to the log
// file, or to standard error when the file cannot be opened.
//
// Thread-safety: the returned function may be called from any thread.
#pragma once

#include <string>

#include "internal/base/log.h"

namespace tarn::setup {

base::LogFn OpenSetupLog(const std::string& path);

}  // namespace tarn::setup
