/*
 * Carries traffic from ordinary local sockets into the user-space network stack and back. A rule
 * is parsed from text, its port is bound in the caller's thread so that a bind error comes back as
 * a result, and a background task then serves the port. For TCP, each accepted connection is
 * dialed onward and copied by two tasks, one per direction. For UDP, one loop receives for the
 * whole port and finds the sender's stack endpoint in a map keyed by address and port.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

#include "internal/base/fdwait.h"
#include "internal/base/system_error.h"
#include "internal/base/task.h"
#include "internal/base/unique_fd.h"
#include "internal/net/udp_socket.h"
#include "tools/netnode/relay.h"

namespace tarn::netnode {
namespace {

const base::Context kForever = base::Context::Background();

// A socket bound at `at` (an IPv4 address): listening for TCP, or UDP.
base::Result<int> Bind(bool udp, const net::AddrPort& at) {
  const std::string what = fmt::format("relay: bind {}", at.String());
  if (udp) {
    auto sock = net::OpenUdp({.address = at.Addr(), .port = at.Port()}, what);
    if (!sock) return base::Fail(sock.error());
    return sock->fd.Release();
  }
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::Fail(base::ErrnoError(what));
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const auto sa = net::ToSockAddr(at, net::SocketFamily::kIPv4);
  if (::bind(fd.Get(), static_cast<const sockaddr*>(sa->Data()), sa->Size()) != 0 ||
      ::listen(fd.Get(), 64) != 0) {
    return base::Fail(base::ErrnoError(what));
  }
  return fd.Release();
}

// Closes a local connection with a reset, as a refused connection would look.
void ResetLocal(int fd) {
  // Linger switched on with a time of zero makes close drop unsent data and send RST instead of
  // the usual FIN.
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// Takes over local and closes it at the end. The calling task copies from remote to local while a
// second one copies the other way. End of input is passed on as a half-close, so one side can
// finish sending and still receive.
void PipeTCP(int local, std::shared_ptr<netstack::Stream> remote) {
  auto up = base::StartTask("relay tcp up", [local, remote] {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = base::ReadFd(kForever, local, std::as_writable_bytes(std::span(buf)));
      if (!n || *n == 0 || !remote->Write(kForever, base::ByteView(buf.data(), *n))) break;
    }
    (void)remote->CloseWrite();
  });
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = remote->Read(kForever, buf);
    if (!n || *n == 0 ||
        !base::WriteFd(kForever, local, std::as_bytes(std::span(buf.data(), *n)))) {
      break;
    }
  }
  ::shutdown(local, SHUT_WR);
  // The other task may still be reading local; closing it earlier could leave that task on a
  // descriptor number already given to a new connection.
  up.Wait();
  remote->Close();
  ::close(local);
}

void ServeTCP(int listener, RelayRule rule, std::shared_ptr<netstack::Network> network,
              base::LogFn log) {
  for (;;) {
    const int local = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (local < 0) continue;
    base::StartTask("relay tcp", [=] {
      // Bounds the dial alone; the copying afterwards runs on kForever, so a long transfer is not
      // cut off at 15 seconds.
      auto [ctx, cancel] = base::WithTimeout(kForever, std::chrono::seconds(15));
      auto remote = network->DialTCP(ctx, rule.target);
      cancel();
      if (!remote) {
        base::Logf(log, "relay: {}", remote.error());
        ResetLocal(local);
        return;
      }
      PipeTCP(local, std::move(*remote));
    });
  }
}

void ServeUDP(int fd, RelayRule rule, std::shared_ptr<netstack::Network> network, base::LogFn log) {
  std::mutex mu;
  std::map<std::pair<net::Addr, uint16_t>, std::shared_ptr<netstack::UDPConn>> clients;
  std::vector<uint8_t> buf(65535);
  for (;;) {
    net::SockAddr from;
    socklen_t len = net::SockAddr::kCapacity;
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, static_cast<sockaddr*>(from.Data()), &len);
    if (n < 0) continue;
    from.SetSize(len);
    const net::AddrPort client = net::FromSockAddr(from);
    const std::pair key(client.Addr(), client.Port());
    std::shared_ptr<netstack::UDPConn> conn;
    {
      std::lock_guard lock(mu);
      // For a new client this adds an empty entry. If the dial fails, the entry is erased and the
      // datagram dropped, so the client's next datagram tries again.
      conn = clients[key];
      if (!conn) {
        auto dialed = network->DialUDP(rule.target);
        if (!dialed) {
          base::Logf(log, "relay: {}", dialed.error());
          clients.erase(key);
          continue;
        }
        conn = clients[key] = *dialed;
        // Replies leave through the listening socket, so the client sees them come from the port
        // it wrote to. The task copies from, as the loop's variable ends with this pass.
        base::StartTask("relay udp back", [fd, conn, from] {
          std::vector<uint8_t> back(65535);
          while (auto got = conn->Read(kForever, back)) {
            ::sendto(fd, back.data(), *got, 0, static_cast<const sockaddr*>(from.Data()),
                     from.Size());
          }
        });
      }
    }
    if (auto r = conn->Write(base::ByteView(buf.data(), size_t(n))); !r) {
      base::Logf(log, "relay: write to {}: {}", rule.target.String(), r.error());
    }
  }
}

}  // namespace

base::Result<RelayRule> ParseRelay(std::string_view text) {
  RelayRule rule;
  const size_t colon = text.find(':'), eq = text.find('=');
  if (colon == std::string_view::npos || eq == std::string_view::npos || eq < colon) {
    return base::Fail(base::Errorf("relay: bad rule {:?}", text));
  }
  const std::string_view kind = text.substr(0, colon);
  if (kind != "tcp" && kind != "udp") return base::Fail(base::Errorf("relay: bad kind {:?}", kind));
  rule.udp = kind == "udp";
  auto listen = net::ParseAddrPort(text.substr(colon + 1, eq - colon - 1));
  auto target = net::ParseAddrPort(text.substr(eq + 1));
  // Bind opens an AF_INET socket for TCP, so the listen address must be IPv4; the target has no
  // such limit here.
  if (!listen || !target || !listen->Addr().Is4()) {
    return base::Fail(base::Errorf("relay: bad addresses in {:?}", text));
  }
  rule.listen = *listen;
  rule.target = *target;
  return rule;
}

base::Result<void> StartRelay(const RelayRule& rule, std::shared_ptr<netstack::Network> network,
                              base::LogFn log) {
  auto fd = Bind(rule.udp, rule.listen);
  if (!fd) return base::Fail(fd.error());
  const int sock = *fd;
  if (rule.udp) {
    // The capture copies the rule itself, not the reference, so the task does not depend on the
    // caller's object.
    base::StartTask("relay udp", [=] { ServeUDP(sock, rule, network, log); });
  } else {
    base::StartTask("relay tcp accept", [=] { ServeTCP(sock, rule, network, log); });
  }
  return {};
}

}  // namespace tarn::netnode
