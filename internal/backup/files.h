// The file operations of backup, behind one small layer for the platform: the folder store's
// files, the walk and reading of a run, and the files a restore writes. Files are only ever
// put in place whole: written under a name unique to the writer, flushed to disk, then renamed.
// A rename lasts through a crash once its folder is flushed (SyncDir), which the store does
// before anything that depends on it. Nothing here follows a symbolic link at the path it is
// given. Errors read like "open PATH: reason" and carry the system's error code. The functions
// are safe from any thread; a ReadOnlyFile or NewFile belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/backup/raw_buffer.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/time.h"
#include "internal/base/unique_fd.h"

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

// The two halves of WriteFile, for writers that flush later on another thread: a file written
// under its temporary name, not yet flushed nor in place.
struct UnflushedFile {
  std::string path;
  std::string tmp;
  Existing existing = Existing::kReplace;
  base::UniqueFd fd;
};
base::Result<UnflushedFile> WriteUnflushed(const std::string& path, base::ByteView data,
                                           Existing existing);
// Flushes the file and puts it in place; on failure its temporary file is removed.
base::Result<void> FinishFile(UnflushedFile file);

// Flushes a folder's entries, so that the files created or renamed in it stay after a crash.
base::Result<void> SyncDir(const std::string& dir);

base::Result<base::Bytes> ReadFile(const std::string& path);
// Reads the file into the front of the buffer, which grows when it is too small; the number
// of bytes read.
base::Result<size_t> ReadFileInto(const std::string& path, RawBuffer& buffer);

enum class FileKind {
  kFile,
  kDir,
  kLink,   // a symbolic link, never followed
  kOther,  // a device, a pipe or a socket: nothing a backup reads
};

struct FileInfo {
  int64_t size = 0;
  base::Time mod_time{};
  FileKind kind = FileKind::kFile;
};
// Reads attributes without following a final symbolic link.
base::Result<FileInfo> StatFile(const std::string& path);

base::Result<void> RemoveFile(const std::string& path);

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::kFile;
};
// The entries of a folder (without "." and ".."), in no particular order.
base::Result<std::vector<DirEntry>> ListDir(const std::string& path);

// Creates the folder and any missing ones above it with the given permission bits.
base::Result<void> MakeFolders(const std::string& path, unsigned mode);

// Renames over whatever is at `to`; a symbolic link there is replaced, never followed.
base::Result<void> RenameReplacing(const std::string& from, const std::string& to);

// A regular file opened for reading, never through a symbolic link.
class ReadOnlyFile {
 public:
  static base::Result<ReadOnlyFile> Open(const std::string& path);
  // Reads at most out.size() bytes; 0 at the end of the file.
  base::Result<size_t> Read(std::span<uint8_t> out);
  // The attributes when it was opened.
  const FileInfo& Info() const { return info_; }

 private:
  ReadOnlyFile(base::UniqueFd fd, std::string path, FileInfo info)
      : fd_(std::move(fd)), path_(std::move(path)), info_(info) {}
  base::UniqueFd fd_;
  std::string path_;
  FileInfo info_;
};

// A file made afresh for writing: created exclusively, never through a symbolic link. A
// leftover entry of that name (a file or a link, never what a link points to) is removed first.
class NewFile {
 public:
  static base::Result<NewFile> Create(const std::string& path, unsigned mode);
  base::Result<void> Write(base::ByteView data);
  // Sets the access and modification times.
  base::Result<void> SetTimes(base::Time at);
  // Closes the file; a failed close may mean lost data.
  base::Result<void> Close();
  const std::string& Path() const { return path_; }

 private:
  NewFile(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::UniqueFd fd_;
  std::string path_;
};

}  // namespace tarn::backup
