// Owner-only file primitives for the files that hold secrets (the state file and its
// companions): folders made readable by their owner only, files written owner-only and
// flushed to disk, renames that replace. Errors read "<operation> <path>: <reason>".
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarn::client {

// The whole contents of a file.
base::Result<std::string> readFile(const std::string& path);

// Creates or truncates the file, owner-only read and write, writes all of data and flushes it
// to disk before closing. On failure the file may hold part of data.
base::Result<void> writeSynced(const std::string& path, std::string_view data);

// Makes the folder and its missing parents, each owner-only; an existing folder stays as it is.
base::Result<void> makeOwnerDirs(const std::string& folder);

// Renames `from` over `to`, replacing it, and flushes the folder's entry to disk.
base::Result<void> replaceFile(const std::string& from, const std::string& to);

// Limits an existing file to its owner's reading and writing.
base::Result<void> restrictToOwner(const std::string& path);

// Removes the file; one that does not exist is fine.
base::Result<void> removeIfPresent(const std::string& path);

}  // namespace tarn::client
