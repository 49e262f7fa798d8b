#include "internal/client/owner_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/unique_fd.h"

namespace tarn::client {
namespace {

constexpr mode_t kOwnerFile = 0600;
constexpr mode_t kOwnerDir = 0700;

base::Error sysError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

base::Result<std::string> readFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return base::Fail(sysError("open", path, errno));
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

base::Result<void> writeSynced(const std::string& path, std::string_view data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kOwnerFile));
  if (fd.Get() < 0) return base::Fail(sysError("open", path, errno));
  // A file left by an earlier run may carry wider permissions than a new one would get.
  if (::fchmod(fd.Get(), kOwnerFile) != 0) return base::Fail(sysError("chmod", path, errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.Get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.Get()) != 0) return base::Fail(sysError("sync", path, errno));
  if (fd.Close() != 0) return base::Fail(sysError("close", path, errno));
  return {};
}

base::Result<void> makeOwnerDirs(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return base::Fail(sysError("mkdir", folder, ENOTDIR));
  }
  const std::string parent = parentOf(folder);
  if (parent != folder) {
    if (auto r = makeOwnerDirs(parent); !r) return r;
  }
  if (::mkdir(folder.c_str(), kOwnerDir) != 0 && errno != EEXIST) {
    return base::Fail(sysError("mkdir", folder, errno));
  }
  return {};
}

base::Result<void> replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::Errorf("rename {} {}: {}", from, to, std::strerror(errno)));
  }
  // The rename itself lives in the folder; without this a crash could undo it.
  const std::string folder = parentOf(to);
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());
  return {};
}

base::Result<void> restrictToOwner(const std::string& path) {
  if (::chmod(path.c_str(), kOwnerFile) != 0) return base::Fail(sysError("chmod", path, errno));
  return {};
}

base::Result<void> removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(sysError("remove", path, errno));
  }
  return {};
}

}  // namespace tarn::client
