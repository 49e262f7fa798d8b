/*
 * Opens a listening socket on the loopback address and turns each accepted connection into a
 * stream. The socket is non-blocking, so Accept first tries to take a connection and waits through
 * fd_ only when there is none, which lets Close end the wait.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "internal/base/fd_stream.h"
#include "internal/base/system_error.h"
#include "internal/base/unique_fd.h"
#include "internal/remote/loopback_listener.h"

namespace tarn::remote {

base::Result<std::unique_ptr<LoopbackListener>> LoopbackListener::Open() {
  // UniqueFd closes the socket on each early return below, until Release hands it to the listener.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::Fail(base::ErrnoError("listen tcp 127.0.0.1:0: socket"));
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::ErrnoError("listen tcp 127.0.0.1:0: bind"));
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    return base::Fail(base::ErrnoError("listen tcp 127.0.0.1:0: listen"));
  }
  // Port 0 asked the system to choose; this overwrites addr with the port it chose, in network
  // byte order.
  socklen_t len = sizeof addr;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(base::ErrnoError("listen tcp 127.0.0.1:0: getsockname"));
  }
  return std::make_unique<LoopbackListener>(fd.Release(), ntohs(addr.sin_port));
}

base::Result<std::shared_ptr<base::Stream>> LoopbackListener::Accept() {
  // Held for the whole call, waits included, so the descriptor stays usable until Accept returns.
  auto use = fd_.Enter();
  if (!use) return base::Fail(base::Error("accept tcp 127.0.0.1: listener closed"));
  for (;;) {
    const int conn = ::accept4(use.Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) return base::NewSocketStream(conn);
    // A caller that gave up before we took it is no failure of the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::ErrnoError("accept tcp 127.0.0.1"));
    }
    // After a wakeup the loop tries again, since the connection may already be gone.
    if (!use.Wait(POLLIN)) return base::Fail(base::Error("accept tcp 127.0.0.1: listener closed"));
  }
}

void LoopbackListener::Close() { (void)fd_.Close(); }

}  // namespace tarn::remote
