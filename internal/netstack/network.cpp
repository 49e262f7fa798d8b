/*
 * Opens TCP and UDP endpoints on one interface. Each dial or listen call first checks the given
 * address against the interface's own, then has the endpoint's core created under the core lock
 * and wraps it in the handle that the caller gets. Errors carry the operation and the address in
 * front of the cause. DialTCP alone goes on to wait for the peer, after giving up the lock.
 */
#include "internal/netstack/network.h"

#include <algorithm>

#include "internal/netstack/errors.h"
#include "internal/netstack/stack.h"
#include "internal/netstack/stream_core.h"
#include "internal/netstack/udp_core.h"

namespace tarn::netstack {
namespace {

using detail::CoreLock;

bool IsUnspecified(const net::Addr& a) {
  return !a.IsValid() ||
         std::all_of(a.Bytes().begin(), a.Bytes().end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

base::Result<void> Network::CheckLocal(const net::AddrPort& local) const {
  const net::Addr a = local.Addr().Unmap();
  if (IsUnspecified(a) || a == iface_->Address()) return {};
  return base::Fail(base::Error(ErrAddressNotAvailable));
}

base::Result<void> Network::CheckRemote(const net::AddrPort& remote) const {
  const net::Addr a = remote.Addr().Unmap();
  // The interface has one address, hence one family; a remote of the other family cannot be
  // reached from it. Port 0 names no destination.
  if (IsUnspecified(a) || a.Is4() != iface_->Address().Is4() || remote.Port() == 0) {
    return base::Fail(base::Error(ErrNetworkUnreachable));
  }
  return {};
}

base::Result<std::shared_ptr<Stream>> Network::DialTCP(const base::Context& ctx,
                                                       const net::AddrPort& remote) {
  auto fail = [&](const base::Error& err) {
    return base::Fail(base::Errorf("dial tcp {}: {}", remote.String(), err));
  };
  if (auto r = CheckRemote(remote); !r) return fail(r.error());
  base::Result<std::shared_ptr<Stream::Core>> core;
  {
    // Held only to start the connection. Waiting under it would keep the stack from processing the
    // very answer that the wait is for.
    CoreLock lock;
    core = Stream::Core::ConnectLocked(iface_.get(), {remote.Addr().Unmap(), remote.Port()});
  }
  if (!core) return fail(core.error());
  auto stream = std::make_shared<Stream>(*core);
  if (auto r = (*core)->WaitConnected(ctx); !r) return fail(r.error());
  return stream;
}

base::Result<std::shared_ptr<Listener>> Network::ListenTCP(const net::AddrPort& local) {
  auto fail = [&](const base::Error& err) {
    return base::Fail(base::Errorf("listen tcp {}: {}", local.String(), err));
  };
  if (auto r = CheckLocal(local); !r) return fail(r.error());
  // ListenTCPOn takes the core lock itself, unlike the UDP calls below, which take it here.
  auto listener = ListenTCPOn(*iface_, local.Port());
  if (!listener) return fail(listener.error());
  return listener;
}

base::Result<std::shared_ptr<UDPConn>> Network::ListenUDP(const net::AddrPort& local) {
  if (auto r = CheckLocal(local); !r) {
    return base::Fail(base::Errorf("listen udp {}: {}", local.String(), r.error()));
  }
  UDPConn::Core::Options options;
  options.port = local.Port();
  CoreLock lock;
  auto core = UDPConn::Core::OpenLocked(iface_.get(), std::move(options));
  if (!core) return base::Fail(base::Errorf("listen udp {}: {}", local.String(), core.error()));
  return std::make_shared<UDPConn>(std::move(*core));
}

base::Result<std::shared_ptr<UDPConn>> Network::DialUDP(const net::AddrPort& remote) {
  if (auto r = CheckRemote(remote); !r) {
    return base::Fail(base::Errorf("dial udp {}: {}", remote.String(), r.error()));
  }
  // The port is left unset, where ListenUDP instead sets the port and leaves the remote unset.
  UDPConn::Core::Options options;
  options.remote = net::AddrPort(remote.Addr().Unmap(), remote.Port());
  CoreLock lock;
  auto core = UDPConn::Core::OpenLocked(iface_.get(), std::move(options));
  if (!core) return base::Fail(base::Errorf("dial udp {}: {}", remote.String(), core.error()));
  return std::make_shared<UDPConn>(std::move(*core));
}

}  // namespace tarn::netstack
