/*
 * Writes a text through one descriptor, setting the mode before the first byte goes in, and
 * returns the first failure with the path; a failure midway leaves the file as far as it was
 * written.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/tarnex-app/text_file.h"
#include "internal/base/system_error.h"
#include "internal/base/unique_fd.h"

namespace tarn::app {

base::Result<void> WriteTextFile(const std::string& path, std::string_view text) {
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::Fail(base::ErrnoError("open " + path));
  // A file that was there keeps its mode otherwise.
  if (fchmod(fd.Get(), 0600) != 0) return base::Fail(base::ErrnoError("chmod " + path));
  while (!text.empty()) {
    const ssize_t n = write(fd.Get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("write " + path));
    // write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  // Closed by hand because close can report a late write error; Release keeps the destructor from
  // closing it again.
  if (close(fd.Release()) != 0) return base::Fail(base::ErrnoError("close " + path));
  return {};
}

}  // namespace tarn::app
