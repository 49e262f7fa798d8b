/*
 * Counts the users of a descriptor under a mutex: Enter adds one and the destructor of Use takes
 * it away. Close first sets the closing flag, which turns new users away, then signals the wake
 * descriptor that each Wait polls beside the real one, and closes once the count is zero.
 */
#include "internal/base/closable_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/system_error.h"
#include "internal/base/wake_fd.h"

namespace tarn::base {

ClosableFd::ClosableFd(int fd) : fd_(fd), wake_(NewWakeFd()) {
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

ClosableFd::~ClosableFd() {
  (void)Close();
  CloseWakeFd(wake_);
}

ClosableFd::Use ClosableFd::Enter() {
  std::lock_guard lock(mu_);
  if (closing_) return Use(nullptr);
  ++users_;
  return Use(this);
}

ClosableFd::Use::~Use() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mu_);
  if (--owner_->users_ == 0) owner_->idle_.notify_all();
}

int ClosableFd::Use::Fd() const { return owner_->fd_; }

bool ClosableFd::Use::Wait(short events) const {
  pollfd fds[2] = {{owner_->fd_, events, 0}, {owner_->wake_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // Checked first, so closing wins even when the descriptor is ready too.
    if (fds[1].revents != 0) return false;
    return true;
  }
}

base::Result<void> ClosableFd::Close() {
  std::unique_lock lock(mu_);
  if (closing_) return {};
  closing_ = true;
  SignalWakeFd(wake_);
  // The wait releases the mutex so that departing users can lower the count. A thread must not
  // call Close while it holds a Use itself, or it waits for its own exit.
  idle_.wait(lock, [&] { return users_ == 0; });
  if (::close(fd_) != 0) {
    return base::Fail(ErrnoError("close"));
  }
  return {};
}

bool ClosableFd::Closed() {
  std::lock_guard lock(mu_);
  return closing_;
}

}  // namespace tarn::base
