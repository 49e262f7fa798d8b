// A connection's socket as the local API's server uses it from the connection's own task:
// reads and whole writes that wait within a context (so that a time limit or the server's
// closing ends them), writes that never raise a signal when the other side has gone, and a
// wait for the other side to hang up that reads nothing.
//
// Thread-safety: one task reads and writes; AwaitHangUp may run in another task at the same
// time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarn::client {

// One read of at most out.size() bytes once the socket is readable; 0 at the end of the
// stream. Fails with the context's error when it ends first.
base::Result<size_t> SocketRead(const base::Context& ctx, int fd, std::span<char> out);
// Writes all of data; fails with the context's error when it ends first.
base::Result<void> SocketWrite(const base::Context& ctx, int fd, std::string_view data);
// Writes what of data the socket takes at once, without waiting (a short refusal on a new
// connection, from a thread that must not wait for its caller): the bytes it took.
size_t SocketWriteNow(int fd, std::string_view data);
// Waits until the other side has hung up (true) or the context ends (false). Data that
// arrives meanwhile is left unread.
bool AwaitHangUp(const base::Context& ctx, int fd);

}  // namespace tarn::client
