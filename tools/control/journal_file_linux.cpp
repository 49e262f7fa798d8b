/*
 * Appends bytes to a file and reports success only after they are flushed. Open reads the starting
 * size from the file; Append and Truncate keep size_ in step from then on. A failed append is cut
 * back to the length it started from.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/system_error.h"
#include "tools/control/journal_file.h"

namespace tarn::controlserver {

base::Result<JournalFile> JournalFile::Open(std::string path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::Fail(base::ErrnoError("open " + path));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path));
  // The folder learns of a new file only when it is flushed too.
  const std::string::size_type slash = path.rfind('/');
  // The slash is kept, so "/log" gives "/" and "a/log" gives "a/"; a bare name means the current
  // folder.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) ::fsync(dir.Get());
  return JournalFile(std::move(path), std::move(fd), static_cast<uint64_t>(st.st_size));
}

base::Result<void> JournalFile::Append(std::string_view bytes) {
  const uint64_t before = size_;
  const auto fail = [&](std::string_view what) {
    // Saved first, since ftruncate may overwrite errno and the error must name the first failure.
    // If the cut fails too, size_ still counts the bytes written.
    const int code = errno;
    if (::ftruncate(fd_.Get(), static_cast<off_t>(before)) == 0) size_ = before;
    return base::Fail(base::ErrnoError(std::string(what) + " " + path_, code));
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.Get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  if (::fdatasync(fd_.Get()) != 0) return fail("flush");
  return {};
}

base::Result<void> JournalFile::Truncate() {
  if (::ftruncate(fd_.Get(), 0) != 0) return base::Fail(base::ErrnoError("truncate " + path_));
  // Set before the flush: the file is already empty even if flushing fails.
  size_ = 0;
  if (::fdatasync(fd_.Get()) != 0) return base::Fail(base::ErrnoError("flush " + path_));
  return {};
}

}  // namespace tarn::controlserver
