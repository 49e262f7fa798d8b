/*
 * Takes the state folder's lock by polling: it tries, pauses 100 ms and tries again until the wait
 * is over. A failed attempt ends it at once; only a lock held elsewhere is retried.
 */
#include "cmd/tarnex/state_lock.h"

#include <chrono>
#include <filesystem>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace tarn::cli {

base::Result<platform::FileLock> LockStateDir(const std::string& state_dir, base::Duration wait) {
  constexpr auto kPause = std::chrono::milliseconds(100);
  const std::string path = (std::filesystem::path(state_dir) / kDaemonLockFile).string();
  base::Clock& clock = base::RealClock();
  const base::MonoTime until = clock.Mono() + wait;
  for (;;) {
    auto lock = platform::FileLock::Try(path);
    if (!lock) return base::Fail(base::Errorf("state folder: lock {}: {}", path, lock.error()));
    if (*lock) return std::move(**lock);
    // Checked after the attempt, so a zero wait still tries once and never sleeps.
    if (clock.Mono() >= until) break;
    (void)clock.Sleep(base::Context::Background(), kPause);
  }
  return base::Fail(base::Errorf(
      "another NEXLOR Tarn daemon is running on the state folder {}; stop it first (tarnex "
      "service stop, or Ctrl+C where it runs in the foreground)",
      state_dir));
}

}  // namespace tarn::cli
