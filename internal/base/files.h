// Whole-file reads and crash-safe replacement: a file is written under "<path>.tmp", flushed
// to disk and renamed over the old one, and the folder is flushed too, so after a crash a
// reader finds the old or the new contents, never a mix. Concurrent writers of one path must
// be serialised by the caller (they share the temporary name).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/system_error.h"

namespace tarn::base {

// The contents of a file, or nothing when it does not exist.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Replaces the file's contents atomically; the new file gets `mode` (owner only by default).
Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                             unsigned mode = 0600);

}  // namespace tarn::base
