/*
 * Opens non-blocking system sockets and makes them usable through calls that wait until a context
 * ends. Connect starts the connection and hands back a descriptor, DialTCP waits for the outcome,
 * and from then on an OutsideConn owns the descriptor and closes it in its destructor. Reads and
 * writes go through helpers that take the context and the descriptor.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/fdwait.h"
#include "internal/base/system_error.h"
#include "internal/engine/outside.h"

namespace tarn::engine {
namespace {

socklen_t ToSockaddr(const net::AddrPort& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.Addr().Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.Port());
    std::memcpy(&in->sin_addr, a.Addr().Bytes().data(), 4);
    return sizeof *in;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(a.Port());
  std::memcpy(&in6->sin6_addr, a.Addr().Bytes().data(), 16);
  return sizeof *in6;
}

base::Error DialError(const char* net, const net::AddrPort& to, int err) {
  return base::ErrnoError(fmt::format("dial {} {}: connect", net, to.String()), err);
}

// The returned descriptor belongs to the caller. For TCP it may still be connecting, as
// EINPROGRESS counts as success here; a UDP connect only fixes the peer address and finishes at
// once.
base::Result<int> Connect(int type, const net::AddrPort& to, const char* net) {
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(to, ss);
  const int fd = ::socket(ss.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(DialError(net, to, errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 || errno == EINPROGRESS) return fd;
  // Saved first, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  return base::Fail(DialError(net, to, err));
}

}  // namespace

base::Result<std::unique_ptr<OutsideConn>> OutsideConn::DialTCP(const base::Context& ctx,
                                                                const net::AddrPort& to) {
  auto fd = Connect(SOCK_STREAM, to, "tcp");
  if (!fd) return base::Fail(fd.error());
  // Owns the descriptor from here on, so each early return below closes it.
  std::unique_ptr<OutsideConn> conn(new OutsideConn(*fd));
  if (auto r = base::WaitFd(ctx, *fd, POLLOUT); !r) {
    return base::Fail(base::Errorf("dial tcp {}: {}", to.String(), r.error()));
  }
  // The socket turns writable when the connect fails too; SO_ERROR tells the two apart, giving for
  // example ECONNREFUSED for a closed port and 0 for success.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(*fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err != 0) return base::Fail(DialError("tcp", to, err));
  const int one = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return conn;
}

base::Result<std::unique_ptr<OutsideConn>> OutsideConn::DialUDP(const net::AddrPort& to) {
  auto fd = Connect(SOCK_DGRAM, to, "udp");
  if (!fd) return base::Fail(fd.error());
  return std::unique_ptr<OutsideConn>(new OutsideConn(*fd));
}

OutsideConn::~OutsideConn() { ::close(fd_); }

base::Result<size_t> OutsideConn::Read(const base::Context& ctx, std::span<uint8_t> out) {
  return base::ReadFd(ctx, fd_, std::as_writable_bytes(out));
}

base::Result<void> OutsideConn::Write(const base::Context& ctx, base::ByteView data) {
  return base::WriteFd(ctx, fd_, std::as_bytes(data));
}

void OutsideConn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

}  // namespace tarn::engine
