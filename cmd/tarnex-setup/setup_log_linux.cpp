#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "cmd/tarnex-setup/setup_log.h"
#include "internal/base/clock.h"
#include "internal/base/time.h"
#include "internal/base/unique_fd.h"

namespace tarn::setup {

base::LogFn OpenSetupLog(const std::string& path) {
  // In the shared temporary folder a link planted by someone else is not followed.
  auto fd = std::make_shared<base::UniqueFd>(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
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
