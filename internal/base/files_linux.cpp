/*
 * Reads whole files and replaces them through a temporary file. WriteFileAtomic has
 * WriteNewFileSynced create, fill and flush the temporary file, renames it over the target, then
 * flushes the folder. A failure up to and including the rename removes the temporary name and
 * leaves the target as it was.
 */
#include "internal/base/files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/unique_fd.h"

namespace tarn::base {
namespace {

// The default argument reads errno at each call, so call this straight after the failing system
// call.
Error PathError(std::string_view what, const std::string& path, int code = errno) {
  return ErrnoError(fmt::format("{} {}", what, path), code);
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.Valid()) {
    // ENOENT also covers a missing parent folder, so that reads as nothing too.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(PathError("open", path));
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(f.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<void> WriteNewFileSynced(const std::string& path, std::string_view data, unsigned mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path));
  // O_EXCL makes the open fail if the name has come back since the unlink, instead of opening what
  // is there.
  UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f.Valid()) return Fail(PathError("create", path));
  // The mode as asked, whatever the process's umask.
  if (::fchmod(f.Get(), mode) != 0) return Fail(PathError("chmod", path));
  if (auto r = WriteAll(f.Get(), data, path); !r) return r;
  // Must come before the caller's rename, or a crash could leave the final name on contents that
  // never reached the disk.
  if (::fsync(f.Get()) != 0) return Fail(PathError("sync", path));
  if (f.Close() != 0) return Fail(PathError("close", path));
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  auto write_tmp = [&]() -> Result<void> {
    if (auto r = WriteNewFileSynced(tmp, data, mode); !r) return r;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(PathError("rename", tmp));
    return {};
  };
  if (auto r = write_tmp(); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // The rename itself must reach the disk too: flush the folder that holds the entry.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare name such as "state.json" has an empty parent, which means the current folder.
  if (dir.empty()) dir = ".";
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.Valid()) ::fsync(d.Get());
  return {};
}

}  // namespace tarn::base
