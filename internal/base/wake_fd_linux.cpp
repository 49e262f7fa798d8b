/*
 * Builds wake descriptors on an eventfd counter, which polls as readable while it is above zero.
 */
#include "internal/base/wake_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tarn::base {

int NewWakeFd() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void SignalWakeFd(int fd) {
  const uint64_t one = 1;
  // The result can be ignored when the counter is full: the write fails, but the descriptor is
  // already readable.
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void CloseWakeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace tarn::base
