/*
 * Fills a buffer through getrandom, which may be interrupted or return fewer bytes than asked, so
 * the loop requests the rest until it is full.
 */
#include "internal/base/random.h"

#include <cerrno>

#include <sys/random.h>

#include "internal/base/system_error.h"

namespace tarn::base {

Result<void> RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("random"));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tarn::base
