// The owner of a connection's far end through the kernel's socket diagnostics: one exact
// inet_diag request for the address pair (SOCK_DIAG_BY_FAMILY without NLM_F_DUMP), which the
// kernel answers with that one socket or ENOENT.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/base/netlink.h"
#include "internal/base/system_error.h"
#include "internal/net/tcp_probe.h"
#include "internal/platform/socket_owner.h"

namespace tarn::platform {
namespace {

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 diag;
};

void PutAddr(const net::Addr& a, __be32 (&out)[4]) {
  std::memcpy(out, a.Bytes().data(), a.Bytes().size());
}

net::Addr GetAddr(uint8_t family, const __be32 (&in)[4]) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(in);
  return net::Addr::FromBytes({bytes, family == AF_INET ? 4u : 16u}).Unmap();
}

// The socket the kernel found is the one asked for: the same ends (an IPv6 socket talking
// IPv4 answers with mapped addresses).
bool SameEnds(const inet_diag_msg& msg, const net::AddrPort& near, const net::AddrPort& far) {
  return ntohs(msg.id.idiag_sport) == near.Port() && ntohs(msg.id.idiag_dport) == far.Port() &&
         GetAddr(msg.idiag_family, msg.id.idiag_src) == near.Addr() &&
         GetAddr(msg.idiag_family, msg.id.idiag_dst) == far.Addr();
}

// Whether the kernel's owner is the owner: a socket that a program holds (it has an inode) or
// a connection not yet accepted, which belongs to its listener's owner. A closed socket that
// the kernel keeps for a while (TIME_WAIT, an orphan) reports no real owner.
bool Owned(const inet_diag_msg& msg) {
  return msg.idiag_inode != 0 || msg.idiag_state == TCP_ESTABLISHED ||
         msg.idiag_state == TCP_CLOSE_WAIT;
}

// Asks for the socket whose local end is `near` and whose remote end is `far`.
base::Result<AccountID> Ask(const net::AddrPort& near, const net::AddrPort& far) {
  Request req{};
  req.header.nlmsg_len = sizeof(req);
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST;
  req.diag.sdiag_family = near.Addr().Is4() ? AF_INET : AF_INET6;
  req.diag.sdiag_protocol = IPPROTO_TCP;
  req.diag.idiag_states = ~0u;
  req.diag.id.idiag_sport = htons(near.Port());
  req.diag.id.idiag_dport = htons(far.Port());
  PutAddr(near.Addr(), req.diag.id.idiag_src);
  PutAddr(far.Addr(), req.diag.id.idiag_dst);
  req.diag.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.diag.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  std::optional<inet_diag_msg> found;
  auto asked = base::NetlinkAsk(
      NETLINK_SOCK_DIAG, {reinterpret_cast<uint8_t*>(&req), sizeof(req)},
      [&](const nlmsghdr& msg) {
        if (msg.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            msg.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          return false;
        }
        found = *static_cast<const inet_diag_msg*>(NLMSG_DATA(&msg));
        return true;
      });
  if (!asked) {
    if (base::ErrnoOf(asked.error()) == ENOENT) return base::Fail(base::Error(ErrNoSocket));
    return base::Fail(base::Errorf("socket diagnostics: {}", asked.error()));
  }
  if (!SameEnds(*found, near, far) || !Owned(*found)) return base::Fail(base::Error(ErrNoSocket));
  return found->idiag_uid;
}

}  // namespace

base::Result<AccountID> PeerAccount(const net::AddrPort& local, const net::AddrPort& remote) {
  const net::AddrPort near(remote.Addr().Unmap(), remote.Port());
  const net::AddrPort far(local.Addr().Unmap(), local.Port());
  if (!near.IsValid() || near.Addr().Is4() != far.Addr().Is4()) {
    return base::Fail(base::Error(ErrNoSocket));
  }
  return Ask(near, far);
}

base::Result<AccountID> ListenerAccount(std::string_view host_port,
                                        std::chrono::milliseconds limit) {
  std::optional<base::Result<AccountID>> owner;
  const net::TcpProbe probe =
      net::ProbeTcp(host_port, limit, [&](const net::AddrPort& local, const net::AddrPort& remote) {
        owner = PeerAccount(local, remote);
      });
  if (probe != net::TcpProbe::kAccepted) return base::Fail(base::Error(ErrNoListener));
  if (!owner) return base::Fail(base::Error(ErrNoSocket));
  return *owner;
}

}  // namespace tarn::platform
