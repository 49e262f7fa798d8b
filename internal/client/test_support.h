// Helpers shared by the client package's tests: waiting for a condition, file access and a
// log that records its lines. Test-only; not part of the library.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/log.h"

namespace tarn::client::testing {

// Polls the condition until it holds; false after `limit`.
inline bool Eventually(const std::function<bool()>& holds,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteText(const std::string& path, std::string_view text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// The permission bits of a file or folder.
inline mode_t ModeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// A log function whose lines tests can read and wait for. Shared by pointer so that tasks
// that outlive a test still have somewhere to write.
class LogRecorder : public std::enable_shared_from_this<LogRecorder> {
 public:
  static std::shared_ptr<LogRecorder> Make() { return std::make_shared<LogRecorder>(); }

  base::LogFn Fn() {
    return [self = shared_from_this()](std::string_view line) {
      {
        std::lock_guard lock(self->mu_);
        self->lines_.emplace_back(line);
      }
      self->changed_.notify_all();
    };
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The number of lines that start with the prefix.
  size_t Count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return CountLocked(prefix);
  }

  // Waits until at least n lines start with the prefix; false after `limit`.
  bool AwaitCount(std::string_view prefix, size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return CountLocked(prefix) >= n; });
  }

 private:
  size_t CountLocked(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& line : lines_) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace tarn::client::testing
