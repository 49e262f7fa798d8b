#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "internal/base/fdwait.h"
#include "internal/base/task.h"
#include "tools/netnode/relay.h"

namespace tarn::netnode {
namespace {

const base::Context kForever = base::Context::Background();

sockaddr_in ToSockaddr(const net::AddrPort& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port());
  std::memcpy(&sa.sin_addr, a.addr().Bytes().data(), 4);
  return sa;
}

base::Result<int> Bind(int type, const net::AddrPort& at) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = ToSockaddr(at);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Errorf("relay: bind {}: {}", at.String(), std::strerror(err)));
  }
  return fd;
}

// Closes a local connection with a reset, as a refused connection would look.
void ResetLocal(int fd) {
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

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
  std::map<uint64_t, std::shared_ptr<netstack::UDPConn>> clients;
  std::vector<uint8_t> buf(65535);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    const uint64_t key = uint64_t(from.sin_addr.s_addr) << 16 | from.sin_port;
    std::shared_ptr<netstack::UDPConn> conn;
    {
      std::lock_guard lock(mu);
      conn = clients[key];
      if (!conn) {
        auto dialed = network->DialUDP(rule.target);
        if (!dialed) {
          base::Logf(log, "relay: {}", dialed.error());
          clients.erase(key);
          continue;
        }
        conn = clients[key] = *dialed;
        base::StartTask("relay udp back", [fd, conn, from] {
          std::vector<uint8_t> back(65535);
          while (auto got = conn->Read(kForever, back)) {
            ::sendto(fd, back.data(), *got, 0, reinterpret_cast<const sockaddr*>(&from),
                     sizeof from);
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
  if (!listen || !target || !listen->addr().Is4()) {
    return base::Fail(base::Errorf("relay: bad addresses in {:?}", text));
  }
  rule.listen = *listen;
  rule.target = *target;
  return rule;
}

base::Result<void> StartRelay(const RelayRule& rule, std::shared_ptr<netstack::Network> network,
                              base::LogFn log) {
  auto fd = Bind(rule.udp ? SOCK_DGRAM : SOCK_STREAM, rule.listen);
  if (!fd) return base::Fail(fd.error());
  const int sock = *fd;
  if (rule.udp) {
    base::StartTask("relay udp", [=] { ServeUDP(sock, rule, network, log); });
  } else {
    base::StartTask("relay tcp accept", [=] { ServeTCP(sock, rule, network, log); });
  }
  return {};
}

}  // namespace tarn::netnode
