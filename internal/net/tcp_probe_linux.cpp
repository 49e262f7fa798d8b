/*
 * Dials TCP with a time limit by connecting a non-blocking socket and polling it. DialTcp splits
 * the text, looks up the host and tries its addresses one by one through ConnectOnce, which hands
 * back a blocking socket with both ends filled in. Errors are folded into three outcomes, and any
 * failure other than a refusal counts as no answer. ProbeTcp is the same dial with the socket
 * dropped on return.
 */
#include "internal/net/tcp_probe.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "internal/base/unique_fd.h"
#include "internal/net/name_lookup.h"
#include "internal/net/udp_socket.h"

namespace tarn::net {
namespace {

// The connection's outcome from its error number (0: accepted).
TcpProbe FromErrno(int err) {
  if (err == 0) return TcpProbe::kAccepted;
  return err == ECONNREFUSED ? TcpProbe::kRefused : TcpProbe::kNoAnswer;
}

// One end of a connected socket; the unset address when the system cannot tell.
AddrPort EndOf(int fd, bool remote) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  auto* addr = reinterpret_cast<sockaddr*>(&sa);
  if ((remote ? getpeername(fd, addr, &len) : getsockname(fd, addr, &len)) != 0) return {};
  if (sa.ss_family == AF_INET) {
    // The address bytes are already in network order, as Addr keeps them, so only the port is
    // converted.
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    return {Addr::FromBytes({reinterpret_cast<const uint8_t*>(&in.sin_addr), 4}),
            ntohs(in.sin_port)};
  }
  if (sa.ss_family != AF_INET6) return {};
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
  return {Addr::FromBytes({in6.sin6_addr.s6_addr, 16}), ntohs(in6.sin6_port)};
}

int Connect(int fd, const SockAddr& to, std::chrono::milliseconds limit) {
  // A non-blocking connect may still succeed or fail at once; EINPROGRESS alone means that the
  // outcome is to be waited for.
  if (connect(fd, static_cast<const sockaddr*>(to.Data()), to.Size()) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return ETIMEDOUT;
  // POLLOUT reports only that the attempt has ended, refused or accepted; SO_ERROR tells which,
  // with 0 for a connection.
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

TcpDial ConnectOnce(const AddrPort& to, std::chrono::milliseconds limit) {
  TcpDial dial;
  const bool v4 = to.Addr().Is4();
  const auto sa = ToSockAddr(to, v4 ? SocketFamily::kIPv4 : SocketFamily::kIPv6);
  // Early returns leave the outcome at its default, kNoAnswer.
  if (!sa) return dial;
  dial.fd.Reset(socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!dial.fd.Valid()) return dial;
  dial.outcome = FromErrno(Connect(dial.fd.Get(), *sa, limit));
  if (dial.outcome != TcpProbe::kAccepted) {
    dial.fd.Reset();
    return dial;
  }
  // The socket was non-blocking only to bound the connect; callers are promised a blocking one.
  const int flags = fcntl(dial.fd.Get(), F_GETFL);
  if (flags < 0 || fcntl(dial.fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return TcpDial{.outcome = TcpProbe::kNoAnswer};
  }
  // A peer that has already hung up can leave the remote end unset although the outcome is
  // kAccepted.
  dial.local = LocalEndOf(dial.fd.Get());
  dial.remote = RemoteEndOf(dial.fd.Get());
  return dial;
}

}  // namespace

AddrPort LocalEndOf(int fd) { return EndOf(fd, false); }
AddrPort RemoteEndOf(int fd) { return EndOf(fd, true); }

TcpDial DialTcp(std::string_view host_port, std::chrono::milliseconds limit) {
  // The last colon splits off the port: "[::1]:41821" gives "[::1]" and "41821". Text without a
  // colon is no answer.
  const size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string host(host_port.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port(host_port.substr(colon + 1));
  // A resolver that hangs costs the dial its limit, not the resolver's own time-outs.
  auto found = LookUp(base::Context::Background(), {.host = host, .service = port, .stream = true},
                      limit);
  if (!found) return {};
  // Refused only when every address of the name refuses.
  TcpDial outcome{.outcome = TcpProbe::kRefused};
  for (const AddrPort& to : *found) {
    if (outcome.outcome == TcpProbe::kAccepted) break;
    TcpDial one = ConnectOnce(to, limit);
    // A refusal never replaces an earlier outcome: one silent and one refusing address give
    // kNoAnswer in either order, while a later acceptance overrides both.
    if (one.outcome != TcpProbe::kRefused) outcome = std::move(one);
  }
  return outcome;
}

TcpProbe ProbeTcp(std::string_view host_port, std::chrono::milliseconds limit,
                  const ProbeEndsFn& on_accepted) {
  // The dial owns the socket until this function returns, which keeps the connection open while
  // on_accepted runs.
  const TcpDial dial = DialTcp(host_port, limit);
  if (dial.outcome == TcpProbe::kAccepted && on_accepted) on_accepted(dial.local, dial.remote);
  return dial.outcome;
}

}  // namespace tarn::net
