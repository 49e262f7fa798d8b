// The program's standard logger: each line on standard error, after the local date and time
// ("2026/12/15 19:30:01 "), written whole so that lines of several tasks never interleave.
#pragma once

#include "internal/base/log.h"

namespace tarn::cli {

base::LogFn StandardLogger();

}  // namespace tarn::cli
