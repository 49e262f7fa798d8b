#include "internal/client/owner_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/system_error.h"
#include "internal/base/unique_fd.h"

namespace tarn::client {
namespace {

constexpr mode_t kOwnerFile = 0600;
constexpr mode_t kOwnerDir = 0700;
// Second names tried for a file before giving up.
constexpr int kMaxNames = 100;

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SameFile(const struct stat& a, const std::string& other) {
  struct stat b {};
  return ::stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

base::Result<void> CheckWay(const std::string& path, int& links);
std::string Absolute(const std::string& path);

// Makes the folder and its missing parents, each owner-only; existing ones stay as they are.
// The way to each parent is checked right before a folder is made in it: a walk of the whole
// path ends at its first missing step, and what comes after ("made/../theirs/state") or what
// another account put in a sticky folder since must not lead mkdir through its link.
base::Result<void> MakeDirs(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return base::Fail(base::ErrnoError("mkdir " + folder, ENOTDIR));
  }
  const std::string parent = ParentOf(folder);
  if (parent != folder) {
    if (auto r = MakeDirs(parent); !r) return r;
  }
  int links = 0;
  if (auto way = CheckWay(Absolute(parent), links); !way) return way;
  if (::mkdir(folder.c_str(), kOwnerDir) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrnoError("mkdir " + folder));
  }
  return {};
}

// Whether an account may have made or may change what is ours: the administrator and this
// program's own account only.
bool Trusted(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Links followed on the way to a folder before the path counts as a loop, as the system has it.
constexpr int kMaxLinks = 40;

// Checks every step of the absolute `path` from the root down, as it is looked up: each
// folder on the way and each link followed must be the administrator's or this account's,
// and no folder on the way may be open to others' changes, except one with the sticky bit,
// in which another account may add names but never remove or rename ours. Otherwise another
// account could swap a folder under the state folder for a link to a place of its choosing.
// Steps not there yet end the walk: they are made owner-only.
base::Result<void> CheckWay(const std::string& path, int& links) {
  std::string done = "/";
  size_t at = 0;
  for (;;) {
    struct stat info {};
    if (::lstat(done.c_str(), &info) != 0) {
      if (errno == ENOENT) return {};
      return base::Fail(base::ErrnoError("stat " + done));
    }
    if (S_ISLNK(info.st_mode)) {
      if (!Trusted(info.st_uid)) {
        return base::Fail(base::KindErrorf(
            ErrSharedFolder, "{} is a link that another account (user id {}) made", done,
            info.st_uid));
      }
      if (++links > kMaxLinks) return base::Fail(base::ErrnoError("stat " + path, ELOOP));
      char target[PATH_MAX];
      const ssize_t n = ::readlink(done.c_str(), target, sizeof target - 1);
      if (n < 0) return base::Fail(base::ErrnoError("readlink " + done));
      std::string to(target, static_cast<size_t>(n));
      if (!to.starts_with('/')) to = ParentOf(done) + "/" + to;
      return CheckWay(to + path.substr(at), links);
    }
    if (!S_ISDIR(info.st_mode)) return {};  // the folder's own making says so
    if (!Trusted(info.st_uid)) {
      return base::Fail(base::KindErrorf(
          ErrSharedFolder, "{} belongs to another account (user id {}); make it this one's own",
          done, info.st_uid));
    }
    // The folder itself is judged by its own stricter rule, below.
    const bool last = path.find_first_not_of('/', at) == std::string::npos;
    if (!last && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
      return base::Fail(base::KindErrorf(
          ErrSharedFolder, "other accounts may change {} (mode {:04o})", done,
          info.st_mode & 07777));
    }
    while (at < path.size() && path[at] == '/') ++at;
    if (at >= path.size()) return {};
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string step = path.substr(at, end - at);
    at = end;
    if (step == ".") continue;
    if (step == "..") {
      done = ParentOf(done);
      continue;
    }
    done = done == "/" ? "/" + step : done + "/" + step;
  }
}

std::string Absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

base::Result<void> MakeOwnerDirs(const std::string& folder) {
  int links = 0;
  const std::string absolute = Absolute(folder);
  if (auto way = CheckWay(absolute, links); !way) return way;
  if (auto made = MakeDirs(folder); !made) return made;
  // Checked again as made: what was missing is there now.
  links = 0;
  if (auto way = CheckWay(absolute, links); !way) return way;
  // The folder itself, where the links that passed lead, and changed through its handle.
  char real[PATH_MAX];
  if (::realpath(folder.c_str(), real) == nullptr) {
    return base::Fail(base::ErrnoError("stat " + folder));
  }
  base::UniqueFd dir(::open(real, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return base::Fail(base::ErrnoError("open " + folder));
  struct stat info {};
  if (::fstat(dir.Get(), &info) != 0) return base::Fail(base::ErrnoError("stat " + folder));
  if (info.st_uid != ::geteuid()) {
    return base::Fail(base::KindErrorf(
        ErrSharedFolder, "{} belongs to another account (user id {}); make it this one's own",
        folder, info.st_uid));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail(base::KindErrorf(
        ErrSharedFolder, "other accounts may change {} (mode {:04o}); allow only its owner (chmod 700)",
        folder, info.st_mode & 07777));
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(dir.Get(), kOwnerDir) != 0) {
    return base::Fail(base::ErrnoError("chmod " + folder));
  }
  return {};
}

base::Result<void> ReplaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("rename {} {}", from, to)));
  }
  // The rename itself lives in the folder; without this a crash could undo it.
  const std::string folder = ParentOf(to);
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());
  return {};
}

base::Result<void> LinkReplacing(const std::string& from, const std::string& to) {
  const std::string staged = to + ".link";
  if (auto r = RemoveIfPresent(staged); !r) return r;
  if (::link(from.c_str(), staged.c_str()) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("link {} {}", from, staged)));
  }
  return ReplaceFile(staged, to);
}

base::Result<void> RestrictToOwner(const std::string& path) {
  if (::chmod(path.c_str(), kOwnerFile) != 0) return base::Fail(base::ErrnoError("chmod " + path));
  return {};
}

base::Result<void> RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::ErrnoError("remove " + path));
  }
  return {};
}

base::Result<std::string> KeepUnderNewName(const std::string& path, const std::string& name) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return base::Fail(base::ErrnoError("stat " + path));
  // A second link: nothing is read or written, and link() never replaces an existing name.
  for (int n = 1; n <= kMaxNames; ++n) {
    const std::string candidate = n == 1 ? name : fmt::format("{}-{}", name, n);
    if (::link(path.c_str(), candidate.c_str()) == 0) {
      const std::string folder = ParentOf(candidate);
      base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.Get() >= 0) ::fsync(dir.Get());
      return candidate;
    }
    if (errno != EEXIST) {
      return base::Fail(base::ErrnoError(fmt::format("link {} {}", path, candidate)));
    }
    if (SameFile(info, candidate)) return candidate;
  }
  return base::Fail(base::ErrnoError(fmt::format("link {} {}", path, name), EEXIST));
}

std::optional<base::Time> ModifiedAt(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return base::Time(std::chrono::seconds(info.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

}  // namespace tarn::client
