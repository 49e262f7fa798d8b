/*
 * Turns log messages into whole lines and writes them to a file, to standard error or to both.
 * FileLogger returns a closure that shares ownership of the file, builds the dated line before
 * taking the process-wide lock, and writes under it. StandardLogger is the same closure without a
 * file.
 */
#include "cmd/tarnex/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/process.h"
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
    // write may take only part of the data or be interrupted by a signal, so the loop goes on with
    // the rest; another failure drops what remains of the line.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The message as one whole line.
std::string Line(std::string_view prefix, std::string_view message) {
  std::string line = std::string(prefix) + std::string(message);
  if (!line.ends_with('\n')) line += '\n';
  return line;
}

// A whole decimal number, or none.
std::optional<uint64_t> Number(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so "12x" leaves end short of the
  // text and gives none.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

}  // namespace

bool StderrIsJournal() {
  const std::string names = base::EnvValue("JOURNAL_STREAM");  // "DEVICE:INODE"
  const size_t colon = names.find(':');
  if (colon == std::string::npos) return false;
  const auto dev = Number(std::string_view(names).substr(0, colon));
  const auto ino = Number(std::string_view(names).substr(colon + 1));
  struct stat st{};
  return dev && ino && ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == *dev && st.st_ino == *ino;
}

base::LogFn FileLogger(std::shared_ptr<base::UniqueFd> file, bool to_stderr) {
  // Decided once, when the logger is made; a later change of standard error or JOURNAL_STREAM does
  // not alter the form of its lines.
  const bool journal = to_stderr && StderrIsJournal();
  return [file = std::move(file), to_stderr, journal](std::string_view message) {
    const std::string dated = Line(base::LogTimestamp(base::RealClock().Now()), message);
    std::lock_guard lock(LineLock());
    if (file && file->Valid()) WriteAll(file->Get(), dated);
    if (!to_stderr) return;
    if (journal) {
      WriteAll(STDERR_FILENO,
               Line(fmt::format("<{}>", static_cast<int>(base::LineLevel())), message));
    } else {
      WriteAll(STDERR_FILENO, dated);
    }
  };
}

base::LogFn StandardLogger() { return FileLogger(nullptr, true); }

base::Result<base::UniqueFd> OpenLogFile(const std::string& path,
                                         std::optional<int64_t> start_afresh_above) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  struct stat st{};
  // A file of exactly the limit is kept, and one that cannot be examined is opened without
  // truncation.
  if (start_afresh_above && ::stat(path.c_str(), &st) == 0 && st.st_size > *start_afresh_above) {
    flags |= O_TRUNC;
  }
  base::UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd.Valid()) return base::Fail(base::ErrnoError("open " + path));
  return fd;
}

}  // namespace tarn::cli
