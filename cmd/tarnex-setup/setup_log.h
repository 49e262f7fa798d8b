// The installer's log: the local date and time and one message a line, appended to the log
// file, or to standard error when the file cannot be opened. The file lives in the shared
// temporary folder, so only a plain file of this program's own account is appended to;
// whatever else has the name (another account's file, a link, a FIFO) is replaced by a new
// file, never written through or waited on.
//
// Thread-safety: the returned function may be called from any thread.
#pragma once

#include <string>

#include "internal/base/log.h"

namespace tarn::setup {

base::LogFn OpenSetupLog(const std::string& path);

}  // namespace tarn::setup
