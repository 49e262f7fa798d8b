#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "internal/backup/cipher.h"
#include "internal/backup/files.h"
#include "internal/backup/paths.h"
#include "internal/base/system_error.h"
#include "internal/base/unique_fd.h"

namespace tarn::backup {
namespace {

// Files larger than this are read with the kernel told that the reading goes front to back.
constexpr off_t kAdvisedFrom = 256 << 10;

std::string ParentPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

enum class Flush { kNo, kIntoParent };

// Creates the folder and any missing ones above it. With Flush::kIntoParent each new
// folder's entry is flushed in its parent, so a file flushed inside it cannot be lost with it.
base::Result<void> MakeDirs(const std::string& dir, unsigned mode, Flush flush) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::ErrnoError("mkdir " + dir, ENOTDIR));
  }
  const std::string parent = ParentPath(dir);
  if (parent != dir) {
    if (auto r = MakeDirs(parent, mode, flush); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno == EEXIST) return {};  // made by another writer meanwhile
    return base::Fail(base::ErrnoError("mkdir " + dir));
  }
  return flush == Flush::kIntoParent ? SyncDir(parent) : base::Result<void>{};
}

base::Result<void> WriteAll(int fd, base::ByteView data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write " + path));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// The same at an offset, leaving the file's position alone.
base::Result<void> WriteAllAt(int fd, base::ByteView data, int64_t offset,
                              const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write " + path));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Renames without replacing: a file already at `to` wins, and with `refuse` the rename fails
// (the file renamed is removed either way). Where the file system lacks that mode, a hard link
// does the same; only where it has neither does a plain rename replace the file, which still
// never leaves a partial one.
base::Result<void> RenameKeeping(const std::string& from, const std::string& to, bool refuse) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  bool there = errno == EEXIST;
  if (errno == EINVAL || errno == ENOSYS) {
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno != EEXIST) {
        if (::rename(from.c_str(), to.c_str()) != 0) {
          return base::Fail(base::ErrnoError("rename " + from));
        }
        return {};
      }
      there = true;
    }
  } else if (!there) {
    return base::Fail(base::ErrnoError("rename " + from));
  }
  ::unlink(from.c_str());  // linked, or the file already there wins
  if (there && refuse) return base::Fail(base::ErrnoError("rename " + from + " to " + to, EEXIST));
  return {};
}

base::Time TimeOf(const struct timespec& ts) {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kFile;
  if (S_ISDIR(mode)) return FileKind::kDir;
  if (S_ISLNK(mode)) return FileKind::kLink;
  return FileKind::kOther;
}

// A folder's sticky bit is kept (a shared folder where each removes only their own files: it
// only narrows); the set-id bits never are.
mode_t StickyOf(const struct stat& st) { return S_ISDIR(st.st_mode) ? S_ISVTX : 0; }

FileInfo InfoOf(const struct stat& st) {
  return FileInfo{.size = static_cast<int64_t>(st.st_size),
                  .mod_time = TimeOf(st.st_mtim),
                  .kind = KindOf(st.st_mode),
                  .mode = static_cast<uint32_t>(st.st_mode & (S_IFMT | 0777 | StickyOf(st))),
                  .user = st.st_uid,
                  .group = st.st_gid,
                  .links = static_cast<uint32_t>(st.st_nlink),
                  .device = static_cast<uint64_t>(st.st_dev),
                  .inode = static_cast<uint64_t>(st.st_ino)};
}

FileKind KindOfEntry(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileKind::kFile;
    case DT_DIR:
      return FileKind::kDir;
    case DT_LNK:
      return FileKind::kLink;
    default:
      return FileKind::kOther;
  }
}

// Whether the name in the open folder is a symbolic link (opened as a folder without
// following it, one fails with ENOTDIR).
bool IsLinkIn(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the folder `name` of an open folder without following a symbolic link; with a mode
// other than 0 makes it when missing. `made` tells whether it was made; `path` names it.
base::Result<base::UniqueFd> OpenChild(int dir, const std::string& name, const std::string& path,
                                       unsigned mode, bool& made) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  base::UniqueFd fd(::openat(dir, name.c_str(), flags));
  made = false;
  if (!fd.Valid() && errno == ENOENT && mode != 0) {
    made = ::mkdirat(dir, name.c_str(), mode) == 0;
    // EEXIST: made by another writer meanwhile.
    if (!made && errno != EEXIST) return base::Fail(base::ErrnoError("mkdir " + path));
    fd.Reset(::openat(dir, name.c_str(), flags));
  }
  if (fd.Valid()) return fd;
  const int err = errno;
  if (err == ELOOP || (err == ENOTDIR && IsLinkIn(dir, name))) {
    return base::Fail(base::Errorf(
        "open {}: a symbolic link is in the way, and nothing is written through one", path));
  }
  return base::Fail(base::ErrnoError("open " + path, err));
}

}  // namespace

base::Result<void> SyncDir(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return base::Fail(base::ErrnoError("open " + dir));
  // Some file systems (certain network and user-space ones) cannot flush a folder; on them
  // the file's own flush is all there is.
  if (::fsync(fd.Get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return base::Fail(base::ErrnoError("sync " + dir));
  }
  return {};
}

base::Result<UnflushedFile> WriteUnflushed(const std::string& path, base::ByteView data,
                                           Existing existing) {
  const std::string dir = ParentPath(path);
  if (auto r = MakeDirs(dir, 0700, Flush::kIntoParent); !r) return base::Fail(r.error());
  // A name of this writer's own: two writers of one chunk never share a temporary file.
  UnflushedFile file{.path = path, .tmp = path + "." + RandomHex(8) + ".tmp", .existing = existing};
  file.fd.Reset(::open(file.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.fd.Valid()) return base::Fail(base::ErrnoError("open " + file.tmp));
  if (auto r = WriteAll(file.fd.Get(), data, file.tmp); !r) {
    ::unlink(file.tmp.c_str());
    return base::Fail(r.error());
  }
  return file;
}

base::Result<void> FinishFile(UnflushedFile file) {
  if (auto r = FlushData(file); !r) return r;
  return PlaceFile(file);
}

base::Result<void> FlushData(UnflushedFile& file) {
  base::Result<void> done;
  if (::fdatasync(file.fd.Get()) != 0) done = base::Fail(base::ErrnoError("sync " + file.tmp));
  if (file.fd.Close() != 0 && done) done = base::Fail(base::ErrnoError("close " + file.tmp));
  if (!done) ::unlink(file.tmp.c_str());
  return done;
}

base::Result<void> FlushFileAt(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return base::Fail(base::ErrnoError("open " + path));
  if (::fdatasync(fd.Get()) != 0) return base::Fail(base::ErrnoError("sync " + path));
  return {};
}

base::Result<void> PlaceFile(const UnflushedFile& file) {
  if (file.existing != Existing::kReplace) {
    return RenameKeeping(file.tmp, file.path, file.existing == Existing::kRefuse);
  }
  if (::rename(file.tmp.c_str(), file.path.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename " + file.tmp));
  }
  return {};
}

base::Result<void> WriteAllAt(int fd, base::ByteView data, uint64_t offset,
                              const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write " + path));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

base::Result<void> SyncFileSystem(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::ErrnoError("open " + path));
  if (::syncfs(fd.Get()) != 0) return base::Fail(base::ErrnoError("sync " + path));
  return {};
}

base::Result<void> WriteFile(const std::string& path, base::ByteView data, Existing existing) {
  auto file = WriteUnflushed(path, data, existing);
  if (!file) return base::Fail(file.error());
  return FinishFile(std::move(*file));
}

namespace {

// Reads the file whole into the room `grow(n, keep)` gives (at least n bytes, the first `keep`
// kept), sized by the file's length up front; the bytes read.
template <class Grow>
base::Result<size_t> ReadWhole(const std::string& path, const Grow& grow) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return base::Fail(base::ErrnoError("open " + path));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path));
  // One byte of room more than the file holds shows its end without growing the buffer.
  std::span<uint8_t> room = grow(static_cast<size_t>(st.st_size) + 1, 0);
  size_t done = 0;
  for (;;) {
    if (done == room.size()) room = grow(done + (64 << 10), done);  // the file has grown
    const ssize_t n = ::read(fd.Get(), room.data() + done, room.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path));
    }
    if (n == 0) return done;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

base::Result<size_t> ReadFileInto(const std::string& path, RawBuffer& buffer) {
  return ReadWhole(path, [&](size_t n, size_t keep) {
    if (keep == 0) {
      buffer.Reserve(n);
    } else {
      buffer.Grow(n, keep);
    }
    return std::span<uint8_t>(buffer.data(), buffer.capacity());
  });
}

namespace {

// Opens a file to read without blocking, so that a pipe put in the file's place cannot hold
// the caller.
base::UniqueFd OpenToRead(const std::string& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

// Reads only what the system's cache holds of the bytes at `offset` (-1: at the file's
// position, which moves on); fails with EAGAIN when it holds none of them.
ssize_t ReadCached(int fd, std::span<uint8_t> out, off_t offset) {
  iovec piece{.iov_base = out.data(), .iov_len = out.size()};
  ssize_t n;
  do {
    n = ::preadv2(fd, &piece, 1, offset, RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

bool AskAhead(const std::string& path, uint64_t bytes) {
  const base::UniqueFd fd = OpenToRead(path);
  if (!fd.Valid()) return false;
  // A byte taken only from the cache tells whether the start is there, for the cost of the
  // advice it spares.
  uint8_t byte = 0;
  if (ReadCached(fd.Get(), {&byte, 1}, 0) >= 0) return false;
  ::posix_fadvise(fd.Get(), 0, static_cast<off_t>(bytes), POSIX_FADV_WILLNEED);
  return true;
}

long BlocksReadByThisThread() {
  rusage usage{};
  return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_inblock : 0;
}

// Straight into the bytes returned: a manifest of tens of MB is never held twice.
base::Result<base::Bytes> ReadFile(const std::string& path) {
  base::Bytes out;
  auto n = ReadWhole(path, [&](size_t size, size_t) {
    out.resize(size);
    return std::span<uint8_t>(out);
  });
  if (!n) return base::Fail(n.error());
  out.resize(*n);
  return out;
}

base::Result<FileInfo> StatFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat " + path));
  return InfoOf(st);
}

base::Result<FileInfo> StatTarget(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path));
  return InfoOf(st);
}

base::Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(base::ErrnoError("remove " + path));
  return {};
}

base::Result<void> TouchFile(const std::string& path) {
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::ErrnoError("touch " + path));
  }
  return {};
}

namespace {

// The entries of an open folder, which it closes.
base::Result<std::vector<DirEntry>> ReadEntries(DIR* dir, const std::string& path) {
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    FileKind kind = KindOfEntry(d->d_type);
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      kind = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? KindOf(st.st_mode)
                                                                               : FileKind::kOther;
    }
    entries.push_back({std::string(name), kind});
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return base::Fail(base::ErrnoError("readdir " + path, err));
  return entries;
}

}  // namespace

base::Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return base::Fail(base::ErrnoError("open " + path));
  return ReadEntries(dir, path);
}

void SortByName(std::vector<DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

base::Result<OpenFolder> OpenFolder::Open(const std::string& path) { return OpenWith(path, 0); }

base::Result<OpenFolder> OpenFolder::OpenNotLink(const std::string& path) {
  return OpenWith(path, O_NOFOLLOW);
}

base::Result<OpenFolder> OpenFolder::OpenWith(const std::string& path, int flags) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
  if (!fd.Valid()) return base::Fail(base::ErrnoError("open " + path));
  return OpenFolder(std::move(fd), path);
}

base::Result<std::vector<DirEntry>> OpenFolder::List() const {
  // A listing of its own, from the folder's start: the descriptor kept stays for Stat.
  const int copy = ::openat(fd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return base::Fail(base::ErrnoError("open " + path_));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    return base::Fail(base::ErrnoError("open " + path_, err));
  }
  return ReadEntries(dir, path_);
}

base::Result<FileInfo> OpenFolder::Stat(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::ErrnoError("lstat " + FolderPrefix(path_) + name));
  }
  return InfoOf(st);
}

base::Result<void> MakeFolders(const std::string& path, unsigned mode) {
  return MakeDirs(path, mode, Flush::kNo);
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows on one path

// The account the calling task does its file work as (ActAs may have changed it).
uid_t FileUser() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

// Whether a link met on the way to a restore's folder may be followed: one that the
// administrator or the account the restore writes as owns; never one another account planted.
bool TrustedLink(const struct stat& st) { return st.st_uid == 0 || st.st_uid == FileUser(); }

// The names a path holds.
size_t NamesIn(std::string_view path) {
  size_t n = 0;
  for (size_t i = 0; (i = path.find_first_not_of('/', i)) != std::string_view::npos; ++n) {
    i = path.find('/', i);
    if (i == std::string_view::npos) return n + 1;
  }
  return n;
}

// Opens the folder at the full path from "/", one name at a time, making missing folders
// (0755); a symbolic link on the way is followed only when it is trusted, or when `owner` owns
// it and the folder it leads to is that account's too.
base::Result<base::UniqueFd> OpenFromRoot(const std::string& path, std::optional<uint32_t> owner) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (path.empty() || path.front() != '/') {
    return base::Fail(base::ErrnoError("open " + path + ": not a full path", EINVAL));
  }
  base::UniqueFd dir(::open("/", flags));
  if (!dir.Valid()) return base::Fail(base::ErrnoError("open /"));
  std::string rest = path;
  std::string reached;
  // Where an owner's link was followed: the names left behind its target, and the link.
  std::vector<std::pair<size_t, std::string>> owners_links;
  for (int links = 0;;) {
    for (const size_t left = NamesIn(rest);
         !owners_links.empty() && owners_links.back().first == left; owners_links.pop_back()) {
      struct stat st {};
      if (::fstat(dir.Get(), &st) != 0 || st.st_uid != *owner) {
        return base::Fail(base::Errorf(
            "open {}: a symbolic link is in the way that leads to a folder not of its owner's, "
            "and nothing is written through one",
            owners_links.back().second));
      }
    }
    const size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) return dir;
    const size_t end = std::min(rest.find('/', start), rest.size());
    const std::string name = rest.substr(start, end - start);
    rest.erase(0, end);
    if (name == ".") continue;
    reached += "/" + name;
    base::UniqueFd next(::openat(dir.Get(), name.c_str(), flags));
    if (!next.Valid() && errno == ENOENT) {
      // Where an owner's link leads is that account's to choose: nothing is made there as
      // whoever restores, which would only be refused once made.
      if (!owners_links.empty()) {
        return base::Fail(base::Errorf(
            "open {}: a symbolic link is in the way that leads to a folder that is not there, "
            "and nothing is made through one",
            owners_links.back().second));
      }
      if (::mkdirat(dir.Get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Fail(base::ErrnoError("mkdir " + reached));
      }
      next.Reset(::openat(dir.Get(), name.c_str(), flags));
    }
    if (next.Valid()) {
      dir = std::move(next);
      continue;
    }
    const int err = errno;
    struct stat st {};
    if ((err != ELOOP && err != ENOTDIR) ||
        ::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      return base::Fail(base::ErrnoError("open " + reached, err));
    }
    const bool owners = !TrustedLink(st) && owner && st.st_uid == *owner;
    if ((!TrustedLink(st) && !owners) || ++links > kMaxLinks) {
      return base::Fail(base::Errorf(
          "open {}: a symbolic link is in the way, and nothing is written through one", reached));
    }
    if (owners) owners_links.emplace_back(NamesIn(rest), reached);
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(dir.Get(), name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      return base::Fail(base::ErrnoError("readlink " + reached, n < 0 ? errno : EAGAIN));
    }
    target.resize(static_cast<size_t>(n));
    if (target.starts_with('/')) {
      dir.Reset(::open("/", flags));
      if (!dir.Valid()) return base::Fail(base::ErrnoError("open /"));
    }
    rest = target + "/" + rest;
  }
}

}  // namespace

base::Result<base::UniqueFd> OpenOwnFolder(const std::string& path, unsigned make_mode) {
  const std::string parent = ParentPath(path);
  const std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.empty() || name == "." || name == "..") {
    return base::Fail(base::ErrnoError("open " + path + ": not a folder's own name", EINVAL));
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  base::UniqueFd above(::open(parent.c_str(), flags));
  if (!above.Valid() && errno == ENOENT && make_mode != 0) {
    if (auto r = MakeDirs(parent, 0700, Flush::kIntoParent); !r) return base::Fail(r.error());
    above.Reset(::open(parent.c_str(), flags));
  }
  if (!above.Valid()) return base::Fail(base::ErrnoError("open " + parent));
  bool made = false;
  auto fd = OpenChild(above.Get(), name, path, make_mode, made);
  if (!fd) {
    if (base::ErrnoOf(fd.error()) == 0 || IsLinkIn(above.Get(), name)) {
      return base::Fail(base::Errorf(
          "{} is a symbolic link: backups are kept only in a folder of their own, and nothing "
          "is written through a link",
          path));
    }
    return base::Fail(fd.error());
  }
  if (made) (void)SyncDir(parent);
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path));
  if (st.st_uid != 0 && st.st_uid != FileUser()) {
    return base::Fail(base::Errorf(
        "{} belongs to another account (user id {}): backups are kept only in a folder of "
        "their own account's or the administrator's",
        path, st.st_uid));
  }
  return fd;
}

bool IsOwnFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         (st.st_uid == 0 || st.st_uid == FileUser());
}

std::string PathThrough(const base::UniqueFd& dir) {
  return fmt::format("/proc/self/fd/{}", dir.Get());
}

base::Result<base::UniqueFd> OpenChildFolder(int dir, const std::string& name,
                                             const std::string& path, unsigned mode, bool& made) {
  return OpenChild(dir, name, path, mode, made);
}

base::Result<OpenedFolder> OpenBeneath(const std::string& top, const std::string& path,
                                       unsigned make_mode, std::optional<uint32_t> top_owner) {
  std::string_view rest(path);
  if (!rest.starts_with(top) ||
      (rest.size() > top.size() && !top.ends_with('/') && rest[top.size()] != '/')) {
    return base::Fail(base::ErrnoError("open " + path + " beneath " + top, EXDEV));
  }
  OpenedFolder folder;
  auto opened = OpenFromRoot(top, top_owner);
  if (!opened) return base::Fail(opened.error());
  folder.fd = std::move(*opened);
  rest.remove_prefix(top.size());
  std::string reached = top;
  for (;;) {
    rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    if (rest.empty()) return folder;
    const size_t slash = std::min(rest.find('/'), rest.size());
    const std::string name(rest.substr(0, slash));
    rest.remove_prefix(slash);
    const bool last = rest.find_first_not_of('/') == std::string_view::npos;
    if (!reached.ends_with('/')) reached += '/';
    reached += name;
    const unsigned mode = make_mode == 0 ? 0 : last ? make_mode : 0755;
    auto next = OpenChild(folder.fd.Get(), name, reached, mode, folder.made);
    if (!next) return base::Fail(next.error());
    folder.fd = std::move(*next);
  }
}

base::Result<void> SetAttrs(int fd, const Attrs& attrs, const std::string& path) {
  if (attrs.owner) (void)!::fchown(fd, attrs.owner->user, attrs.owner->group);
  if (attrs.mode && ::fchmod(fd, *attrs.mode) != 0) {
    return base::Fail(base::ErrnoError("chmod " + path));
  }
  return {};
}

base::Result<void> RenameInto(const std::string& from, int dir, const std::string& name,
                              const std::string& path) {
  if (::renameat(AT_FDCWD, from.c_str(), dir, name.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename " + from + " to " + path));
  }
  return {};
}

base::Result<void> RenameIn(int dir, const std::string& from, const std::string& to,
                            const std::string& path) {
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename " + path));
  }
  return {};
}

void RemoveIn(int dir, const std::string& name) { ::unlinkat(dir, name.c_str(), 0); }

base::Result<FileID> LinkIn(int from_dir, const std::string& from_name, int to_dir,
                            const std::string& to_name, const std::string& path) {
  if (::linkat(from_dir, from_name.c_str(), to_dir, to_name.c_str(), 0) != 0) {
    return base::Fail(base::ErrnoError("link " + path));
  }
  struct stat st {};
  if (::fstatat(to_dir, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::ErrnoError("stat " + path));
  }
  return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

base::Result<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
  base::UniqueFd fd = OpenToRead(path);
  if (!fd.Valid()) return base::Fail(base::ErrnoError("open " + path));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path));
  // A pipe or a device put in the file's place is not read.
  if (!S_ISREG(st.st_mode)) return base::Fail(base::ErrnoError("open " + path, EINVAL));
  // Of the flags F_SETFL sets, the file was opened with O_NONBLOCK alone: clearing them all
  // spares asking for them, a call for each of millions of files.
  ::fcntl(fd.Get(), F_SETFL, 0);
  // A small file is read in one go whatever the advice: a call each of millions is saved.
  if (st.st_size > kAdvisedFrom) ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return ReadOnlyFile(std::move(fd), path, InfoOf(st));
}

base::Result<size_t> ReadOnlyFile::Read(std::span<uint8_t> out) {
  // The first read takes only what the cache holds, which costs nothing more when it holds the
  // start; otherwise the read is made again, waiting for the disk, and so told.
  if (!std::exchange(read_, true)) {
    const ssize_t n = ReadCached(fd_.Get(), out, -1);
    if (n >= 0 && (n > 0 || out.empty() || info_.size == 0)) return static_cast<size_t>(n);
    waited_ = true;
  }
  for (;;) {
    const ssize_t n = ::read(fd_.Get(), out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read " + path_));
  }
}

base::Result<NewFile> NewFile::Create(const std::string& path, unsigned mode) {
  return CreateIn(AT_FDCWD, path, path, mode);
}

base::Result<NewFile> NewFile::CreateIn(int dir, const std::string& name, const std::string& path,
                                        unsigned mode) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  base::UniqueFd fd(::openat(dir, name.c_str(), flags, mode));
  if (!fd.Valid() && errno == EEXIST && ::unlinkat(dir, name.c_str(), 0) == 0) {
    fd.Reset(::openat(dir, name.c_str(), flags, mode));
  }
  if (!fd.Valid()) return base::Fail(base::ErrnoError("create " + path));
  return NewFile(std::move(fd), path);
}

base::Result<void> NewFile::Write(base::ByteView data) { return WriteAll(fd_.Get(), data, path_); }

namespace {

constexpr size_t kHoleBlock = 4096;

bool AllZero(const uint8_t* p, size_t n) {
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if (word != 0) return false;
  }
  for (; n > 0; ++p, --n) {
    if (*p != 0) return false;
  }
  return true;
}

}  // namespace

base::Result<void> NewFile::WriteSparse(base::ByteView data) {
  size_t i = 0;
  while (i < data.size()) {
    // Up to the next block boundary of the file, then whole blocks.
    const auto at = static_cast<size_t>(offset_ % static_cast<int64_t>(kHoleBlock));
    const size_t n = std::min(data.size() - i, kHoleBlock - at);
    size_t run = n;
    const bool hole = at == 0 && n == kHoleBlock && AllZero(data.data() + i, n);
    if (!hole) {
      // The data up to the next whole block of zeros is written at once.
      while (i + run < data.size()) {
        const size_t m = std::min(data.size() - i - run, kHoleBlock);
        if (m == kHoleBlock && AllZero(data.data() + i + run, m)) break;
        run += m;
      }
      if (auto r = WriteAllAt(fd_.Get(), data.subspan(i, run), offset_, path_); !r) return r;
      written_end_ = offset_ + static_cast<int64_t>(run);
    }
    offset_ += static_cast<int64_t>(run);
    i += run;
  }
  return {};
}

base::Result<void> NewFile::SetSize(int64_t size) {
  // A new file that was written up to its end is that long already.
  if (size == written_end_) return {};
  if (::ftruncate(fd_.Get(), size) != 0) return base::Fail(base::ErrnoError("truncate " + path_));
  written_end_ = size;
  return {};
}

base::Result<void> NewFile::SetTimes(base::Time at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(secs.count());
  times[0].tv_nsec = static_cast<long>((ns - secs).count());
  times[1] = times[0];
  if (::futimens(fd_.Get(), times) != 0) return base::Fail(base::ErrnoError("set times " + path_));
  return {};
}

base::Result<FileID> NewFile::ID() const {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path_));
  return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

base::Result<void> NewFile::Close() {
  if (fd_.Close() != 0) return base::Fail(base::ErrnoError("close " + path_));
  return {};
}

}  // namespace tarn::backup
