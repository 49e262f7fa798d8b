// Whole-file reads and crash-safe writes: a file is written under a temporary name, flushed
// to disk and renamed over the old one, so a reader sees the old or the new contents, never a
// mix. Each call is independent; concurrent writers of one path must be serialised by the
// caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarn::controlserver {

// The contents of a file, or none when it does not exist.
base::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Replaces the file's contents atomically; the file is readable by its owner only.
base::Result<void> WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace tarn::controlserver
