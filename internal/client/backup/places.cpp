/*
 * Brings backup paths to one spelling and proves that a local backup folder can take copies before
 * it is accepted. CleanPath works on the text alone, while LocalReady, MakeFolder and WriteTest
 * touch the disk. CheckLocalTarget joins the two, path checks first. Nothing is kept between
 * calls, and failures come back as message texts.
 */
#include "internal/client/backup/places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "internal/backup/paths.h"
#include "internal/backup/server.h"
#include "internal/base/strings.h"
#include "internal/base/system_error.h"

namespace tarn::client {

namespace fs = std::filesystem;

std::string LowerCase(std::string text) {
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes; hence the unsigned parameter.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return {};
  // Works without the disk, so the path need not exist and links are not followed: "/a/x/../b/"
  // becomes "/a/b/", then "/a/b". The loop below stops at one character to keep the root "/".
  std::string out = fs::path(std::string(path)).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? std::string(".") : out;
}

std::vector<std::string> CleanFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& folder : folders) {
    const std::string clean = CleanPath(base::TrimSpace(folder));
    if (clean.empty() || clean == ".") continue;
    // insert reports false for a key already held, so "/data/" after "/data" adds nothing.
    if (!seen.insert(backup::PathKey(clean)).second) continue;
    out.push_back(clean);
  }
  return out;
}

bool InsidePath(std::string_view path, std::string_view root) {
  return backup::Under(CleanPath(path), CleanPath(root));
}

base::Result<void> MakeFolder(const std::string& dir, int mode) {
  std::error_code ec;
  // A folder that is already there is the user's (a restore into /tmp, say): its permissions
  // stay as they are.
  if (fs::is_directory(dir, ec)) return {};
  fs::create_directories(dir, ec);
  // create_directories resets ec, so a not-found error left by the is_directory probe does not
  // count here.
  if (ec) return base::Fail(base::Errorf("cannot create {}: {}", dir, ec.message()));
  // create_directories makes folders 0777 less the umask; the last one gets the asked mode.
  if (::chmod(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EPERM) {
    return base::Fail(base::Errorf("cannot create {}: {}", dir, std::strerror(errno)));
  }
  return {};
}

base::Result<void> LocalReady(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (fs::exists(st)) {
    if (fs::is_directory(st)) return {};
    return base::Fail(base::Errorf("{} is a file, not a folder", path));
  }
  // This system has no drive letters or shares: a missing parent is a drive not mounted.
  const std::string parent = fs::path(path).parent_path().string();
  if (parent.empty() || !fs::is_directory(parent, ec)) {
    return base::Fail(base::Errorf("{} is not there: connect the backup drive", parent));
  }
  // MakeFolder also makes missing parents, so the parent check must come first: without it, a
  // missing /mnt/usb would be created along with /mnt/usb/copies.
  return MakeFolder(path, 0700);
}

base::Result<void> WriteTest(const std::string& dir) {
  const std::string file = (fs::path(dir) / kWriteTestFile).string();
  // O_NOFOLLOW fails on a symbolic link instead of emptying the file it points to; O_TRUNC accepts
  // a leftover test file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Errorf("cannot write to {}: {}", dir, std::strerror(errno)));
  const bool wrote = ::write(fd, "ok", 2) == 2;
  // close and unlink may overwrite errno, so the write's reason is saved first.
  const int err = errno;
  ::close(fd);
  ::unlink(file.c_str());
  if (!wrote) return base::Fail(base::Errorf("cannot write to {}: {}", dir, std::strerror(err)));
  return {};
}

base::Result<void> CheckLocalTarget(const std::string& target,
                                    const std::vector<std::string>& folders) {
  if (!fs::path(target).is_absolute()) {
    return base::Fail(base::Error(
        "the backup folder must be a full path, such as E:\\NEXLOR Tarn Backups"));
  }
  for (const std::string& folder : folders) {
    if (InsidePath(folder, target)) {
      return base::Fail(base::Errorf(
          "{} is inside the backup folder; choose another place for the copies", folder));
    }
  }
  // LocalReady may create the folder, so it follows the checks that refuse a choice by its path
  // alone; WriteTest needs the folder to exist.
  if (auto ready = LocalReady(target); !ready) return ready;
  return WriteTest(target);
}

std::string TargetBase(const control::Node& node) {
  const bool v6 = node.ip.find(':') != std::string::npos;
  // An IPv6 address has colons of its own; the brackets mark where the port begins.
  return fmt::format("http://{}{}{}:{}", v6 ? "[" : "", node.ip, v6 ? "]" : "", backup::kStorePort);
}

}  // namespace tarn::client
