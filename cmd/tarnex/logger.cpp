#include "cmd/tarnex/logger.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/time.h"

namespace tarn::cli {

base::LogFn StandardLogger() {
  return [](std::string_view message) {
    static std::mutex mu;
    std::string line = base::LogTimestamp(base::RealClock().Now()) + std::string(message);
    if (!line.ends_with('\n')) line += '\n';
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

}  // namespace tarn::cli
