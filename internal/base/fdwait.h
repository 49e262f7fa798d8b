// Context-aware waiting on file descriptors, so a blocked read ends when its context ends
// without another thread closing the descriptor under it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "internal/base/context.h"

namespace tarn::base {

inline constexpr ErrorKind ErrTimeout{"i/o timeout"};

// Waits until fd has any of `events` (POLLIN, POLLOUT) ready. Fails with the context's error,
// or ErrTimeout after `limit`.
Result<void> WaitFd(const Context& ctx, int fd, short events,
                    std::optional<Duration> limit = std::nullopt);

// One read of at most out.size() bytes once fd is readable; 0 means end of stream.
Result<size_t> ReadFd(const Context& ctx, int fd, std::span<std::byte> out,
                      std::optional<Duration> limit = std::nullopt);
// Writes all of data, waiting for room as needed.
Result<void> WriteFd(const Context& ctx, int fd, std::span<const std::byte> data,
                     std::optional<Duration> limit = std::nullopt);

}  // namespace tarn::base
