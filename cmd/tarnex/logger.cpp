#include "cmd/tarnex/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/system_error.h"
#include "internal/base/time.h"

namespace tarn::cli {
namespace {

std::mutex& LineLock() {
  static std::mutex mu;
  return mu;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

base::LogFn FileLogger(std::shared_ptr<base::UniqueFd> file, bool to_stderr) {
  return [file = std::move(file), to_stderr](std::string_view message) {
    std::string line = base::LogTimestamp(base::RealClock().Now()) + std::string(message);
    if (!line.ends_with('\n')) line += '\n';
    std::lock_guard lock(LineLock());
    if (file && file->Valid()) WriteAll(file->Get(), line);
    if (to_stderr) WriteAll(STDERR_FILENO, line);
  };
}

base::LogFn StandardLogger() { return FileLogger(nullptr, true); }

base::Result<base::UniqueFd> OpenLogFile(const std::string& path,
                                         std::optional<int64_t> start_afresh_above) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  struct stat st{};
  if (start_afresh_above && ::stat(path.c_str(), &st) == 0 && st.st_size > *start_afresh_above) {
    flags |= O_TRUNC;
  }
  base::UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd.Valid()) return base::Fail(base::ErrnoError("open " + path));
  return fd;
}

}  // namespace tarn::cli
