#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "internal/base/fdwait.h"
#include "internal/base/system_error.h"
#include "internal/client/localapi/socket.h"

namespace tarn::client {

base::Result<size_t> SocketRead(const base::Context& ctx, int fd, std::span<char> out) {
  return base::ReadFd(ctx, fd, std::as_writable_bytes(out));
}

base::Result<void> SocketWrite(const base::Context& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a caller that has gone gives an error, not SIGPIPE.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) return base::Fail(base::ErrnoError("send", err));
    if (auto r = base::WaitFd(ctx, fd, POLLOUT); !r) return r;
  }
  return {};
}

size_t SocketWriteNow(int fd, std::string_view data) {
  const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool AwaitHangUp(const base::Context& ctx, int fd) {
  // POLLRDHUP alone: pending data does not wake the wait, the other side's end does.
  return base::WaitFd(ctx, fd, POLLRDHUP).has_value();
}

}  // namespace tarn::client
