// Whole-file reads and crash-safe replacement: a file is written under "<path>.tmp", flushed
// to disk and renamed over the old one, and the folder is flushed too, so after a crash a
// reader finds the old or the new contents, never a mix. The temporary file is always made
// anew, exclusively and never through a link, so that whatever else has its name (a file a
// crash left behind, a link planted by another account) is never written through. Concurrent
// writers of one path must be serialised by the caller (they share the temporary name).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/system_error.h"

namespace tarn::base {

// The contents of a file, or nothing when it does not exist.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Writes a new file under `path` with `mode` and flushes it to disk: an entry that has the name
// is removed first (a link, not what it points to), and a name that reappears before the file
// is made fails the write. On failure the file may hold part of data.
Result<void> WriteNewFileSynced(const std::string& path, std::string_view data,
                                unsigned mode = 0600);

// Replaces the file's contents atomically; the new file gets `mode` (owner only by default).
Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                             unsigned mode = 0600);

}  // namespace tarn::base
