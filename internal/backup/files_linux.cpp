#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/backup/cipher.h"
#include "internal/base/unique_fd.h"
#include "internal/backup/files.h"

namespace tarn::backup {
namespace {

base::Error sysError(std::string_view op, const std::string& path, int code) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(code)).WithDetail(base::SystemError{code});
}


std::string parentPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the folder and any missing ones above it; each new folder's entry is flushed in its
// parent, so a file flushed inside it cannot be lost with its folder.
base::Result<void> makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(sysError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = parentPath(dir);
  if (parent != dir) {
    if (auto r = makeDirs(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};  // made by another writer meanwhile
    return base::Fail(sysError("mkdir", dir, errno));
  }
  return syncDir(parent);
}

base::Result<void> writeAll(int fd, base::ByteView data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Renames without replacing: a file already at `to` wins. File systems without that mode get
// a plain rename, which still never leaves a partial file.
base::Result<void> renameKeeping(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) {
    ::unlink(from.c_str());
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return base::Fail(sysError("rename", from, errno));
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(sysError("rename", from, errno));
  return {};
}

base::Time timeOf(const struct timespec& ts) {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

base::Result<void> syncDir(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return base::Fail(sysError("open", dir, errno));
  // Some file systems (certain network and user-space ones) cannot flush a folder; on them
  // the file's own flush is all there is.
  if (::fsync(fd.Get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return base::Fail(sysError("sync", dir, errno));
  }
  return {};
}

base::Result<void> writeFile(const std::string& path, base::ByteView data, Existing existing) {
  const std::string dir = parentPath(path);
  if (auto r = makeDirs(dir); !r) return r;
  // A name of this writer's own: two writers of one chunk never share a temporary file.
  const std::string tmp = path + "." + randomHex(8) + ".tmp";
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.Get() < 0) return base::Fail(sysError("open", tmp, errno));
  base::Result<void> written = writeAll(fd.Get(), data, tmp);
  if (written && ::fdatasync(fd.Get()) != 0) written = base::Fail(sysError("sync", tmp, errno));
  if (fd.Close() != 0 && written) written = base::Fail(sysError("close", tmp, errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (existing == Existing::kKeep) {
    return renameKeeping(tmp, path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Fail(sysError("rename", tmp, errno));
  return {};
}

base::Result<base::Bytes> readFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return base::Fail(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(sysError("stat", path, errno));
  base::Bytes data(static_cast<size_t>(st.st_size));
  size_t done = 0;
  for (;;) {
    if (done == data.size()) data.resize(data.size() + 4096);  // the file may have grown
    const ssize_t n = ::read(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  data.resize(done);
  return data;
}

base::Result<FileInfo> statFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(sysError("lstat", path, errno));
  return FileInfo{static_cast<int64_t>(st.st_size), timeOf(st.st_mtim), S_ISDIR(st.st_mode)};
}

base::Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(sysError("remove", path, errno));
  return {};
}

base::Result<std::vector<DirEntry>> listDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return base::Fail(sysError("open", path, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir =
          ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDir});
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return base::Fail(sysError("readdir", path, err));
  return entries;
}

}  // namespace tarn::backup
