#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "cmd/tarnex-setup/setup_log.h"
#include "internal/base/clock.h"
#include "internal/base/time.h"
#include "internal/base/unique_fd.h"

namespace tarn::setup {
namespace {

constexpr mode_t kLogMode = 0644;

// A plain file of this program's account under no other name: one that another account made
// or linked in the shared temporary folder would hand it the log, and a FIFO would stall it.
bool OurOwnFile(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
         info.st_nlink == 1;
}

// The log to append to: this program's own file under the name, or else a new one made in
// place of whatever has the name. Never through a link, and never blocked by a FIFO.
base::UniqueFd OpenOwnLog(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Valid() && OurOwnFile(fd.Get())) {
    ::fcntl(fd.Get(), F_SETFL, O_APPEND);
    return fd;
  }
  fd.Reset();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return {};
  return base::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW |
                                                 O_CLOEXEC,
                               kLogMode));
}

}  // namespace

base::LogFn OpenSetupLog(const std::string& path) {
  auto fd = std::make_shared<base::UniqueFd>(OpenOwnLog(path));
  const int out = fd->Valid() ? fd->Get() : STDERR_FILENO;
  auto mu = std::make_shared<std::mutex>();
  return [fd, out, mu](std::string_view message) {
    std::string line = base::LogTimestamp(base::RealClock().Now()) + std::string(message);
    if (!line.ends_with('\n')) line += '\n';
    std::lock_guard lock(*mu);
    for (std::string_view rest = line; !rest.empty();) {
      const ssize_t n = ::write(out, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  };
}

}  // namespace tarn::setup
