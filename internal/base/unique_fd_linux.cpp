/*
 * Closes the descriptor a UniqueFd holds, taking a negative number as nothing held.
 */
#include "internal/base/unique_fd.h"

#include <unistd.h>

namespace tarn::base {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  const int rc = fd_ >= 0 ? ::close(fd_) : 0;
  // Cleared even after a failed close, so the destructor does not close the number again.
  fd_ = -1;
  return rc;
}

}  // namespace tarn::base
