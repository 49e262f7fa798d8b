// The file operations of the folder store, behind one small layer for the platform. Files are
// only ever put in place whole: written under a name unique to the writer, flushed to disk,
// then renamed. A rename lasts through a crash once its folder is flushed (SyncDir), which the
// store does before anything that depends on it. Errors read like "open PATH: reason" and
// carry the system's error code. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/time.h"

namespace tarn::backup {

// File errors carry base::SystemError as their detail; base::IsNotExist tests them.
using base::IsNotExist;

enum class Existing {
  kReplace,  // the new file takes the place of one already there
  kKeep,     // a file already there stays; the new one is dropped, and that is success
};

// Writes the bytes to path whole, creating missing folders (0700, each flushed into its parent)
// and the file (0600). When writing or flushing fails the temporary file is removed; when the
// rename fails it stays, to be cleaned up later (its name ends with ".tmp").
base::Result<void> WriteFile(const std::string& path, base::ByteView data, Existing existing);

// Flushes a folder's entries, so that the files created or renamed in it stay after a crash.
base::Result<void> SyncDir(const std::string& dir);

base::Result<base::Bytes> ReadFile(const std::string& path);

struct FileInfo {
  int64_t size = 0;
  base::Time mod_time{};
  bool dir = false;
};
// Reads attributes without following a final symbolic link.
base::Result<FileInfo> StatFile(const std::string& path);

base::Result<void> RemoveFile(const std::string& path);

struct DirEntry {
  std::string name;
  bool dir = false;
};
// The entries of a folder (without "." and ".."), in no particular order.
base::Result<std::vector<DirEntry>> ListDir(const std::string& path);

}  // namespace tarn::backup
