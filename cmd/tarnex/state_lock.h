// One daemon per state folder: the service, `tarnex daemon` and `tarnex up` in the foreground
// each hold the folder's daemon lock while they run, so that a second one on the same folder
// cannot join the mesh as the same node and overwrite the first one's state file. The system
// lets go of the lock when its holder ends, also by a crash.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/platform/file_lock.h"

namespace tarn::cli {

inline constexpr std::string_view kDaemonLockFile = "daemon.lock";

// Takes the daemon lock of `state_dir` (which exists), waiting up to `wait` for a daemon that
// is stopping to let go; past that, the error says that another daemon runs there.
base::Result<platform::FileLock> LockStateDir(const std::string& state_dir, base::Duration wait);

}  // namespace tarn::cli
