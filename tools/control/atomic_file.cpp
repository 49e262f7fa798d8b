/*
 * Reads and replaces whole files with plain system calls, retrying those a signal interrupts and
 * reporting failures through SysError. A write goes to a sibling ".tmp" file, which is synced,
 * renamed over the target and followed by a sync of the folder. Fd closes each descriptor on every
 * way out.
 */
#include "tools/control/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tarn::controlserver {
namespace {

// Reads errno, so it must be called straight after the failing call, before a close or unlink can
// change it.
base::Error SysError(std::string_view what, const std::string& path) {
  return base::Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    // Only absence gives an empty optional; a file that exists but has no bytes gives an empty
    // string.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(SysError("open", path));
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(SysError("read", path));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

base::Result<void> WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  auto write_tmp = [&]() -> base::Result<void> {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (f.fd < 0) return base::Fail(SysError("create", tmp));
    while (!data.empty()) {
      const ssize_t n = ::write(f.fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(SysError("write", tmp));
      // write may take only part of the data, so the loop goes on with what is left.
      data.remove_prefix(static_cast<size_t>(n));
    }
    // Must come before the rename, or a crash could leave the final name on incomplete contents.
    if (::fsync(f.fd) != 0) return base::Fail(SysError("sync", tmp));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Fail(SysError("rename", tmp));
    return {};
  };
  if (auto r = write_tmp(); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // The rename itself must reach the disk too: sync the folder that holds the entry.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = std::filesystem::current_path();
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

}  // namespace tarn::controlserver
