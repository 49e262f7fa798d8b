/*
 * Waits with poll on the caller's descriptor and the context's done descriptor at once, so the end
 * of the context interrupts the wait. ReadFd and WriteFd go through WaitFd before each system
 * call.
 */
#include "internal/base/fdwait.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "internal/base/system_error.h"

namespace tarn::base {

Result<void> WaitFd(const Context& ctx, int fd, short events, std::optional<Duration> limit) {
  // Without a limit the deadline lies a century ahead, which keeps `left` positive, and poll gets
  // -1 to wait indefinitely.
  const auto until = std::chrono::steady_clock::now() +
                     limit.value_or(std::chrono::hours(24 * 365 * 100));
  pollfd fds[2] = {{fd, events, 0}, {ctx.DoneFd(), POLLIN, 0}};
  for (;;) {
    if (ctx.Done()) return Fail(*ctx.Err());
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Error(ErrTimeout));
    // Rounding up turns a remaining 0.3 ms into 1 ms, so the wait does not time out early; the
    // clamp keeps long limits within an int.
    const int timeout_ms = limit ? static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX))
                                 : -1;
    const int n = poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll"));
    }
    if (fds[1].revents != 0 && ctx.Done()) return Fail(*ctx.Err());
    // Errors and hang-ups count as ready: the following read or write reports them.
    if (fds[0].revents != 0) return {};
  }
}

Result<size_t> ReadFd(const Context& ctx, int fd, std::span<std::byte> out,
                      std::optional<Duration> limit) {
  for (;;) {
    if (auto r = WaitFd(ctx, fd, POLLIN, limit); !r) return Fail(r.error());
    const ssize_t n = read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    // Readiness is only a hint: on EAGAIN the loop waits again.
    if (errno != EINTR && errno != EAGAIN) return Fail(ErrnoError("read"));
  }
}

Result<void> WriteFd(const Context& ctx, int fd, std::span<const std::byte> data,
                     std::optional<Duration> limit) {
  while (!data.empty()) {
    // The limit starts afresh for each wait, so it does not bound the whole write.
    if (auto r = WaitFd(ctx, fd, POLLOUT, limit); !r) return r;
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(ErrnoError("write"));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tarn::base
