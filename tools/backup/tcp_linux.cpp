/*
 * Opens non-blocking sockets and waits on them through base::WaitFd, so that a dial or an accept
 * can end with its context. DialTCP and Listen both turn an address into a SockAddr, hold the new
 * descriptor in a UniqueFd while steps can still fail, and release it only on success, to a stream
 * or to a TCPListener. Accept goes the other way, turning the peer's raw address into text that
 * travels with its stream.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/fd_stream.h"
#include "internal/base/fdwait.h"
#include "internal/base/system_error.h"
#include "internal/base/unique_fd.h"
#include "internal/net/ip_addr.h"
#include "tools/backup/tcp.h"

namespace tarn::tools {
namespace {

constexpr auto kDialLimit = std::chrono::seconds(10);

struct SockAddr {
  // Zeroed, so the fields ToSockAddr leaves alone, such as the IPv6 flow and scope, are 0.
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The address bytes are copied as they stand, while the port is swapped to network order: 41822 is
// 0xA35E and is stored as the bytes A3, 5E. The length must match the family, since bind and
// connect are given it.
SockAddr ToSockAddr(const net::AddrPort& ap) {
  SockAddr out;
  const auto bytes = ap.Addr().Bytes();
  if (ap.Addr().Is4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(ap.Port());
    std::memcpy(&v4->sin_addr, bytes.data(), 4);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(ap.Port());
    std::memcpy(&v6->sin6_addr, bytes.data(), 16);
    out.len = sizeof(sockaddr_in6);
    out.family = AF_INET6;
  }
  return out;
}

net::AddrPort FromSockAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &v4->sin_addr, 4);
    return {net::Addr::V4(b), ntohs(v4->sin_port)};
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), &v6->sin6_addr, 16);
  // An IPv4 peer on an IPv6 socket arrives as an IPv4-mapped address. Unmapping it gives the same
  // text as on an IPv4 socket, so comparisons by address need one form only.
  return {net::Addr::V6(b).Unmap(), ntohs(v6->sin6_port)};
}

// Sends small writes at once instead of holding them back to be merged. The result is ignored
// because a connection without this option still works.
void NoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

base::Result<std::shared_ptr<base::Stream>> DialTCP(const base::Context& ctx, std::string_view host,
                                                    uint16_t port) {
  auto addr = net::ParseAddr(host);
  if (!addr) return base::Fail(base::Errorf("dial tcp {}: {}", host, addr.error()));
  const net::AddrPort target(*addr, port);
  const std::string text = target.String();
  const SockAddr sa = ToSockAddr(target);
  base::UniqueFd fd(::socket(sa.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::Fail(base::ErrnoError("dial tcp " + text));
  if (::connect(fd.Get(), sa.get(), sa.len) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes later; any other error is
    // final.
    if (errno != EINPROGRESS) return base::Fail(base::ErrnoError("dial tcp " + text));
    if (auto r = base::WaitFd(ctx, fd.Get(), POLLOUT, kDialLimit); !r) {
      return base::Fail(base::Errorf("dial tcp {}: {}", text, r.error()));
    }
    // Becoming writable means only that the attempt is over. A refused connection also ends the
    // wait, and SO_ERROR then holds ECONNREFUSED; 0 means connected.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return base::Fail(base::ErrnoError("dial tcp " + text, err));
  }
  NoDelay(fd.Get());
  return base::NewSocketStream(fd.Release());
}

base::Result<std::unique_ptr<TCPListener>> TCPListener::Listen(std::string_view address) {
  auto ap = net::ParseAddrPort(address);
  if (!ap) return base::Fail(base::Errorf("listen tcp {}: {}", address, ap.error()));
  const SockAddr sa = ToSockAddr(*ap);
  const std::string text(address);
  base::UniqueFd fd(::socket(sa.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::Fail(base::ErrnoError("listen tcp " + text));
  const int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.Get(), sa.get(), sa.len) != 0 || ::listen(fd.Get(), SOMAXCONN) != 0) {
    return base::Fail(base::ErrnoError("listen tcp " + text));
  }
  // With port 0 the kernel chooses the port during bind, so the text for Addr is read back from
  // the socket instead of copied from the argument.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &len);
  const std::string addr = FromSockAddr(bound).String();
  return std::unique_ptr<TCPListener>(new TCPListener(fd.Release(), addr));
}

TCPListener::~TCPListener() { ::close(fd_); }

base::Result<backup::StoreConn> TCPListener::Accept(const base::Context& ctx) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int conn =
        ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) {
      NoDelay(conn);
      return backup::StoreConn{base::NewSocketStream(conn), FromSockAddr(peer).Addr().String()};
    }
    // A signal or a caller that hung up while still queued says nothing about the listener, so the
    // next connection is tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::ErrnoError("accept tcp " + addr_));
    }
    // The queue is empty: wait until the listener is readable, then try again. The error is passed
    // on without a prefix, so the caller sees the context's own.
    if (auto r = base::WaitFd(ctx, fd_, POLLIN); !r) return base::Fail(r.error());
  }
}

}  // namespace tarn::tools
