// A lock that one holder on the machine has at a time, named by a file: the installer's "one
// installer at a time", the registry's write lock and each program's one instance. The
// system lets go of it when its holder ends, also by a crash.
//
// Linux form: a flock on the file, exclusive unless asked to be shared. A holder may remove the file; whoever waited on
// the removed file then locks the one made anew, so two holders never overlap.
//
// Thread-safety: a FileLock belongs to one owner; the functions may be called from any thread.
// Two FileLocks of one file exclude each other also within one process.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/unique_fd.h"

namespace tarn::platform {

class FileLock {
 public:
  // A shared lock is held by many side by side, and by none while an exclusive one is held.
  enum class Kind { kExclusive, kShared };

  // Takes the lock at once, or gives none when another holder has it. The file is made with
  // `mode` when missing; its folder must exist.
  static base::Result<std::optional<FileLock>> Try(const std::string& path, unsigned mode = 0600,
                                                   Kind kind = Kind::kExclusive);
  // Waits until the lock is free and takes it.
  static base::Result<FileLock> Wait(const std::string& path, unsigned mode = 0600,
                                     Kind kind = Kind::kExclusive);

  // Removes the lock's file while holding it (for a lock whose work leaves nothing behind).
  void RemoveFile();

 private:
  FileLock(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  static base::Result<std::optional<FileLock>> Take(const std::string& path, unsigned mode,
                                                    Kind kind, bool wait);

  base::UniqueFd fd_;  // closing it lets go of the lock
  std::string path_;
};

}  // namespace tarn::platform
