/*
 * Try and Wait both go through Take, which opens the file, locks it with flock and then compares
 * device and inode to see that the path still names the locked file. If it does not, the
 * descriptor is closed and the round starts again.
 */
#include "internal/platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/system_error.h"

namespace tarn::platform {
namespace {

// Whether the locked descriptor is still the file at `path`: a holder may have removed it
// (or a newer holder made it anew) while this one waited.
bool StillThere(int fd, const std::string& path) {
  struct stat held{}, named{};
  if (fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

base::Result<std::optional<FileLock>> FileLock::Take(const std::string& path, unsigned mode,
                                                     Kind kind, bool wait) {
  const int how = (kind == Kind::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  for (;;) {
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and with it the
    // lock; O_NOFOLLOW makes the open fail when the path is a symbolic link.
    base::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.Valid()) return base::Fail(base::ErrnoError("open " + path));
    int done = 0;
    while ((done = flock(fd.Get(), how)) != 0 && errno == EINTR) {
    }
    if (done != 0) {
      // Comes up only with LOCK_NB, so a waiting Take never returns an empty optional, and Wait
      // relies on that when it unwraps the result.
      if (errno == EWOULDBLOCK) return std::optional<FileLock>();
      return base::Fail(base::ErrnoError("lock " + path));
    }
    if (StillThere(fd.Get(), path)) return std::optional<FileLock>(FileLock(std::move(fd), path));
  }
}

base::Result<std::optional<FileLock>> FileLock::Try(const std::string& path, unsigned mode,
                                                    Kind kind) {
  return Take(path, mode, kind, false);
}

base::Result<FileLock> FileLock::Wait(const std::string& path, unsigned mode, Kind kind) {
  auto taken = Take(path, mode, kind, true);
  if (!taken) return base::Fail(taken.error());
  return std::move(**taken);
}

void FileLock::RemoveFile() {
  if (fd_.Valid()) (void)unlink(path_.c_str());
}

}  // namespace tarn::platform
