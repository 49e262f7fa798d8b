// The network of one interface: TCP and UDP from and to the interface's own address, as the
// system's sockets would offer them on a host that has only that address.
//
// Thread-safety: every member may be called from any thread. Once the interface is closed,
// every call fails with ErrClosed.
#pragma once

#include <cstddef>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netstack/interface.h"
#include "internal/netstack/listener.h"
#include "internal/netstack/stream.h"
#include "internal/netstack/udp_conn.h"
#include "internal/net/ip_addr.h"

namespace tarn::netstack {

class Network {
 public:
  explicit Network(std::shared_ptr<Interface> iface) : iface_(std::move(iface)) {}

  const net::Addr& Address() const { return iface_->Address(); }

  // Connects to `remote`; gives up when the context ends.
  base::Result<std::shared_ptr<Stream>> DialTCP(const base::Context& ctx,
                                                const net::AddrPort& remote);
  // Listens on `local`, whose address is this network's or unset or unspecified (port 0:
  // any free port).
  base::Result<std::shared_ptr<Listener>> ListenTCP(const net::AddrPort& local);
  base::Result<std::shared_ptr<UDPConn>> ListenUDP(const net::AddrPort& local);
  // A UDP endpoint on a free port, connected to `remote`.
  base::Result<std::shared_ptr<UDPConn>> DialUDP(const net::AddrPort& remote);

 private:
  base::Result<void> CheckLocal(const net::AddrPort& local) const;
  base::Result<void> CheckRemote(const net::AddrPort& remote) const;

  std::shared_ptr<Interface> iface_;
};

// Connections a listener queues for Accept; more wait in lwIP's handshake or are refused.
inline constexpr size_t kListenBacklog = 128;

// A listener on the interface's address and `port`.
base::Result<std::shared_ptr<Listener>> ListenTCPOn(Interface& iface, uint16_t port,
                                                    size_t backlog = kListenBacklog);

}  // namespace tarn::netstack
