/*
 * Dials and listens with non-blocking sockets, so that each wait happens in base::WaitFd, where a
 * context can end it. A UniqueFd holds a new socket until it is handed to a stream or a listener,
 * which closes it on every early error return. SystemListener shares one descriptor between the
 * tasks in Accept and a Close from elsewhere: mu_ guards the count of tasks inside and the closed
 * flag, and the closing_ context wakes those that wait.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/base/fd_stream.h"
#include "internal/base/fdwait.h"
#include "internal/base/system_error.h"
#include "internal/base/unique_fd.h"
#include "internal/client/mesh_net.h"

namespace tarn::client {
namespace {

// The storage is large enough for either family; len is the size of the one in use, as connect and
// bind expect it.
struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

base::Result<SocketAddr> ToSocketAddr(std::string_view ip, uint16_t port) {
  // inet_pton needs a terminating zero, which a string_view does not promise. It takes numeric
  // addresses only, so a host name fails both attempts and no lookup is made.
  const std::string text(ip);
  SocketAddr out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.len = sizeof(sockaddr_in);
    out.family = AF_INET;
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.len = sizeof(sockaddr_in6);
    out.family = AF_INET6;
    return out;
  }
  return base::Fail(base::Errorf("ParseAddr({:?}): not an IP address", text));
}

std::string AddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
  return JoinHostPort(buf, ntohs(v6->sin6_port));
}

// The error number is a parameter so that it is taken before the formatting can change errno, and
// so that a SO_ERROR value can be reported the same way.
base::Error OpError(std::string_view op, std::string_view addr, std::string_view step, int err) {
  return base::ErrnoError(fmt::format("{} tcp {}: {}", op, addr, step), err);
}

// An accepted socket: the stream, and the address it came from.
class AcceptedStream : public base::Stream, public RemoteAddressed {
 public:
  AcceptedStream(std::shared_ptr<base::Stream> s, std::string remote)
      : stream_(std::move(s)), remote_(std::move(remote)) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override { return stream_->Read(out); }
  base::Result<void> Write(base::ByteView data) override { return stream_->Write(data); }
  void Close() override { stream_->Close(); }
  void CloseWrite() override { stream_->CloseWrite(); }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<base::Stream> stream_;
  const std::string remote_;
};

// The descriptor is closed only once no Accept is inside it, so that Close never pulls a
// descriptor from under a waiting task.
class SystemListener : public MeshListener {
 public:
  SystemListener(int fd, std::string addr)
      : fd_(fd), addr_(std::move(addr)), closing_(base::WithCancel(base::Context::Background())) {}
  ~SystemListener() override { Close(); }

  base::Result<MeshConn> Accept(const base::Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(ClosedError());
      // Counted under the same lock as the closed_ check: a Close sees this task inside and leaves
      // the descriptor open, or this task sees the Close and never enters.
      ++inside_;
    }
    // Runs without the lock, so that several tasks can wait at once and Close can get in.
    auto result = AcceptInside(ctx);
    std::lock_guard lock(mu_);
    // The last task out closes what Close had to leave. With two inside, Close keeps the
    // descriptor, the first to leave brings the count to 1, and the second to 0 and closes it.
    if (--inside_ == 0 && closed_) CloseFd();
    return result;
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Wakes the waiting tasks. mu_ is held here, so a hook on closing_ must not take it.
    closing_.second();
    if (inside_ == 0) CloseFd();
  }

  std::string Addr() const override { return addr_; }

 private:
  base::Result<MeshConn> AcceptInside(const base::Context& ctx) {
    // `wait` ends with the caller's context or, through the hook on closing_, with Close.
    auto [wait, stop] = base::WithCancel(ctx);
    base::CancelOnExit stop_on_exit(stop);
    const uint64_t hook = closing_.first.OnDone(stop);
    // Takes the hook off on every return; otherwise each Accept would leave one behind on
    // closing_, which lives as long as the listener.
    struct Unhook {
      const base::Context& c;
      uint64_t id;
      ~Unhook() { c.RemoveOnDone(id); }
    } unhook{closing_.first, hook};
    for (;;) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      // Linux does not pass the listener's non-blocking mode on to an accepted socket, so both
      // flags are set again here.
      const int conn = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &from_len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (conn >= 0) {
        return std::make_shared<AcceptedStream>(base::NewSocketStream(conn), AddrText(from));
      }
      // A signal, or a caller that gave up while still queued, is no failure of the listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return base::Fail(OpError("accept", addr_, "accept", errno));
      }
      // Readiness is only a hint: another task may take the connection first, and then accept4
      // reports EAGAIN and the loop waits again.
      if (auto r = base::WaitFd(wait, fd_, POLLIN); !r) {
        // Both causes end the same wait, so closing_ is asked first to tell a closed listener from
        // an ended context.
        if (closing_.first.Done()) return base::Fail(ClosedError());
        return base::Fail(r.error());
      }
    }
  }

  base::Error ClosedError() const {
    return base::KindErrorf(ErrListenerClosed, "accept tcp {}: {}", addr_, ErrListenerClosed.text);
  }

  // Call with mu_ held and inside_ at 0. AcceptInside reads fd_ without the lock and relies on it
  // not changing meanwhile.
  void CloseFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::mutex mu_;
  int fd_;
  const std::string addr_;
  std::pair<base::Context, base::CancelFn> closing_;
  int inside_ = 0;
  bool closed_ = false;
};

}  // namespace

base::Result<MeshConn> DialSystemTCP(const base::Context& ctx, std::string_view ip,
                                     uint16_t port, base::Duration limit) {
  auto dialled = DialSystemTCPFrom(ctx, ip, port, limit);
  if (!dialled) return base::Fail(dialled.error());
  return std::move(dialled->conn);
}

base::Result<SystemConn> DialSystemTCPFrom(const base::Context& ctx, std::string_view ip,
                                           uint16_t port, base::Duration limit) {
  const std::string addr = JoinHostPort(ip, port);
  auto sa = ToSocketAddr(ip, port);
  if (!sa) return base::Fail(base::Errorf("dial tcp {}: {}", addr, sa.error()));
  base::UniqueFd fd(::socket(sa->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return base::Fail(OpError("dial", addr, "socket", errno));
  if (::connect(fd.Get(), sa->get(), sa->len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome comes later.
    if (errno != EINPROGRESS) return base::Fail(OpError("dial", addr, "connect", errno));
    if (auto r = base::WaitFd(ctx, fd.Get(), POLLOUT, limit); !r) {
      return base::Fail(base::Errorf("dial tcp {}: {}", addr, r.error()));
    }
    // Writable means that the attempt is over, not that it succeeded. SO_ERROR holds the result,
    // such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return base::Fail(OpError("dial", addr, "connect", err));
  }
  // Asked only after connecting, when the system has chosen the local address and port.
  sockaddr_storage own{};
  socklen_t own_len = sizeof own;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&own), &own_len) != 0) {
    return base::Fail(OpError("dial", addr, "getsockname", errno));
  }
  return SystemConn{.conn = base::NewSocketStream(fd.Release()), .local = AddrText(own)};
}

base::Result<std::shared_ptr<MeshListener>> ListenSystemTCP(std::string_view ip, uint16_t port) {
  const std::string asked = JoinHostPort(ip, port);
  auto sa = ToSocketAddr(ip, port);
  if (!sa) return base::Fail(base::Errorf("listen tcp {}: {}", asked, sa.error()));
  base::UniqueFd fd(::socket(sa->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return base::Fail(OpError("listen", asked, "socket", errno));
  // A listener that restarts must not wait for the old one's connections to time out.
  const int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.Get(), sa->get(), sa->len) != 0) {
    return base::Fail(OpError("listen", asked, "bind", errno));
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    return base::Fail(OpError("listen", asked, "listen", errno));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  const std::string addr =
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0 ? AddrText(bound)
                                                                             : asked;
  return std::make_shared<SystemListener>(fd.Release(), addr);
}

}  // namespace tarn::client
