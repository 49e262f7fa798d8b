// The file operations of backup, behind one small layer for the platform: the folder store's
// files, the walk and reading of a run, and the files a restore writes. Files are only ever
// put in place whole: written under a name unique to the writer, flushed to disk, then renamed.
// A rename lasts through a crash once its folder is flushed (SyncDir), which the store does
// before anything that depends on it. Nothing here follows a symbolic link at the path it is
// given. Errors read like "open PATH: reason" and carry the system's error code. The functions
// are safe from any thread; a ReadOnlyFile or NewFile belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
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
  kRefuse,   // a file already there stays; the new one is dropped, and that fails (EEXIST)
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
// Flushes the file's data and closes it where it stands, for PlaceFile to put in place; on
// failure its temporary file is removed.
base::Result<void> FlushData(UnflushedFile& file);
// Flushes the data of the file at `path`, written and put in place unflushed before.
base::Result<void> FlushFileAt(const std::string& path);
// Puts a file whose data is on disk already (closed, its file system flushed) in place; when
// that fails its temporary file stays, to be cleaned up later.
base::Result<void> PlaceFile(const UnflushedFile& file);

// Writes all of data at the offset of an open file.
base::Result<void> WriteAllAt(int fd, base::ByteView data, uint64_t offset,
                              const std::string& path);

// Flushes everything written to the file system that holds `path`, in one go.
base::Result<void> SyncFileSystem(const std::string& path);

// Flushes a folder's entries, so that the files created or renamed in it stay after a crash.
base::Result<void> SyncDir(const std::string& dir);

base::Result<base::Bytes> ReadFile(const std::string& path);
// Reads the file into the front of the buffer, which grows when it is too small; the number
// of bytes read.
base::Result<size_t> ReadFileInto(const std::string& path, RawBuffer& buffer);
// When the start of the file is not in the system's cache, has the system start reading its
// first `bytes` into it, and returns without waiting for the disk. Whether it asked: not for a
// file whose start is cached already, nor for one that does not open.
bool AskAhead(const std::string& path, uint64_t bytes);
// The blocks the calling thread has read from the disk so far: a call that raised it had to
// wait for the disk.
long BlocksReadByThisThread();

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
  uint32_t mode = 0;  // the type and permission bits and a folder's sticky bit; no set-id bits
  uint32_t user = 0;  // the owner
  uint32_t group = 0;
  uint32_t links = 1;  // names the file has (hard links)
  uint64_t device = 0;
  uint64_t inode = 0;
};

// One file on this system, whatever its names.
struct FileID {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileID&) const = default;
};
// Reads attributes without following a final symbolic link.
base::Result<FileInfo> StatFile(const std::string& path);
// Reads the attributes of what the path leads to, following symbolic links.
base::Result<FileInfo> StatTarget(const std::string& path);

base::Result<void> RemoveFile(const std::string& path);

// Sets a file's modification time to now, without following a symbolic link.
base::Result<void> TouchFile(const std::string& path);

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::kFile;
};
// Puts a folder's entries in the order a walk takes them: by name, byte by byte.
void SortByName(std::vector<DirEntry>& entries);
// The entries of a folder (without "." and ".."), in no particular order.
base::Result<std::vector<DirEntry>> ListDir(const std::string& path);

// A folder held open, whose entries are looked at by name: a walk of many files costs no
// lookup of the folder's whole path for each of them.
class OpenFolder {
 public:
  // Follows a link, as ListDir does.
  static base::Result<OpenFolder> Open(const std::string& path);
  // As Open, but a path whose last name is a link fails (ELOOP) rather than leading elsewhere:
  // a folder a walk met may have become a link since.
  static base::Result<OpenFolder> OpenNotLink(const std::string& path);
  // As ListDir.
  base::Result<std::vector<DirEntry>> List() const;
  // As StatFile of the entry's path: a link is not followed.
  base::Result<FileInfo> Stat(const std::string& name) const;

 private:
  OpenFolder(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  static base::Result<OpenFolder> OpenWith(const std::string& path, int flags);
  base::UniqueFd fd_;
  std::string path_;
};

// Creates the folder and any missing ones above it with the given permission bits.
base::Result<void> MakeFolders(const std::string& path, unsigned mode);

// The owner a restored file or folder is given.
struct Owner {
  uint32_t user = 0;
  uint32_t group = 0;
};

// The attributes a restore gives what it makes: without permission bits it keeps those it was
// made with, without an owner whoever made it (only the administrator may give a file away).
struct Attrs {
  std::optional<uint32_t> mode;  // permission bits
  std::optional<Owner> owner;
};

// Opens the folder `path`, which is the folder `top` or lies below it. `top` is reached from
// "/" one name at a time and made (0755, with its missing parents) when absent; a symbolic link
// on the way to it is followed only where the administrator or the account the task does its
// file work as (ActAs) owns it, or `top_owner` owns it and it leads to a folder that account
// owns (nothing missing is made where such a link leads), so that no link another account
// planted leads a restore elsewhere. Every name below it is
// opened from its parent's descriptor without following a symbolic link at all. A link in the
// way fails the path. With a make_mode other than 0 missing folders below `top` are made: the
// last with make_mode, those above it 0755. `made` tells whether the last one was made.
struct OpenedFolder {
  base::UniqueFd fd;
  bool made = false;
};
base::Result<OpenedFolder> OpenBeneath(const std::string& top, const std::string& path,
                                       unsigned make_mode,
                                       std::optional<uint32_t> top_owner = std::nullopt);

// Opens a folder of one's own: the folders above `path` as they lead there, its last name
// without following a symbolic link. With a mode other than 0 it is made when missing (and
// the folders above it, 0700). A link there fails, and so does a folder that neither the
// account doing the file work nor the administrator owns, each with a clear error; a missing
// one fails as not existing.
base::Result<base::UniqueFd> OpenOwnFolder(const std::string& path, unsigned make_mode);
// Whether the path names, without following a symbolic link, a folder that OpenOwnFolder
// would open: one the account doing the file work or the administrator owns.
bool IsOwnFolder(const std::string& path);
// A path that reaches the open folder through its descriptor, whatever is put at its name
// later; valid while the descriptor is open.
std::string PathThrough(const base::UniqueFd& dir);

// Opens the folder `name` of an open folder without following a symbolic link; with a mode
// other than 0 makes it when missing, telling in `made` whether it did. `path` names it.
base::Result<base::UniqueFd> OpenChildFolder(int dir, const std::string& name,
                                             const std::string& path, unsigned mode, bool& made);

// Gives an open file or folder its attributes. The owner is given where the system allows it
// and otherwise left as it is; the permission bits follow it.
base::Result<void> SetAttrs(int fd, const Attrs& attrs, const std::string& path);

// Renames `from` (a path) to `name` in the open folder, over whatever is there; a symbolic link
// there is replaced, never followed.
base::Result<void> RenameInto(const std::string& from, int dir, const std::string& name,
                              const std::string& path);
// Renames within one open folder, over whatever is at `to`.
base::Result<void> RenameIn(int dir, const std::string& from, const std::string& to,
                            const std::string& path);
// Removes a file of an open folder; errors are ignored.
void RemoveIn(int dir, const std::string& name);
// Gives the file `from_name` of one open folder the further name `to_name` in another (a hard
// link; a symbolic link there is linked itself, never followed); the file the new name has.
base::Result<FileID> LinkIn(int from_dir, const std::string& from_name, int to_dir,
                            const std::string& to_name, const std::string& path);

// A regular file opened for reading, never through a symbolic link.
class ReadOnlyFile {
 public:
  static base::Result<ReadOnlyFile> Open(const std::string& path);
  // Reads at most out.size() bytes; 0 at the end of the file.
  base::Result<size_t> Read(std::span<uint8_t> out);
  // The attributes when it was opened.
  const FileInfo& Info() const { return info_; }
  // Whether the first read waited for the disk: the file's start was not in the system's cache
  // (or the file system cannot tell).
  bool Waited() const { return waited_; }

 private:
  ReadOnlyFile(base::UniqueFd fd, std::string path, FileInfo info)
      : fd_(std::move(fd)), path_(std::move(path)), info_(info) {}
  base::UniqueFd fd_;
  std::string path_;
  FileInfo info_;
  bool read_ = false;
  bool waited_ = false;
};

// A file made afresh for writing: created exclusively, never through a symbolic link. A
// leftover entry of that name (a file or a link, never what a link points to) is removed first.
class NewFile {
 public:
  static base::Result<NewFile> Create(const std::string& path, unsigned mode);
  // The same in an open folder; `path` names the file in messages.
  static base::Result<NewFile> CreateIn(int dir, const std::string& name, const std::string& path,
                                        unsigned mode);
  base::Result<void> Write(base::ByteView data);
  // Writes the data behind what WriteSparse wrote so far, leaving every whole block of zeros
  // (4 KiB, at a block's offset) a hole, so that a sparse file comes back sparse. A file so
  // written ends with SetSize. It writes at its own offsets: not to be mixed with Write.
  base::Result<void> WriteSparse(base::ByteView data);
  // Makes the file `size` bytes long (a hole at its end is so filled in).
  base::Result<void> SetSize(int64_t size);
  // Sets the access and modification times.
  base::Result<void> SetTimes(base::Time at);
  // Which file it is.
  base::Result<FileID> ID() const;
  // Closes the file; a failed close may mean lost data.
  base::Result<void> Close();
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_.Get(); }

 private:
  NewFile(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::UniqueFd fd_;
  std::string path_;
  int64_t offset_ = 0;       // where WriteSparse goes on
  int64_t written_end_ = 0;  // the end of what was written: a new file is that long
};

}  // namespace tarn::backup
