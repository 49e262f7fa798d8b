#include "internal/netstack/interface.h"

#include <algorithm>
#include <map>
#include <vector>

extern "C" {
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
}

#include "internal/base/clock.h"
#include "internal/netstack/errors.h"
#include "internal/netstack/ipv4.h"
#include "internal/netstack/lwip_glue.h"
#include "internal/netstack/servable.h"
#include "internal/netstack/stack.h"

namespace tarn::netstack {
namespace {

using detail::CopyOut;
using detail::CoreLock;

// Interfaces are never up for lwIP's routing (their link stays down), so connections always
// leave through the interface they are bound to. The route interface is the default that
// lwIP falls back to for replies that belong to no connection (a reset, an ICMP error): it
// hands each one to the interface whose packet caused it, which is never forwarding.
// The route interface's address is from the reserved 240.0.0.0/4 and never leaves the stack.
const net::Addr kRouteAddress = net::Addr::V4({240, 0, 0, 1});

// Open interfaces by address, with the core lock held.
std::map<net::Addr, Interface*>& Registry() {
  static auto* registry = new std::map<net::Addr, Interface*>();
  return *registry;
}

bool IsMulticast(base::ByteView p) {
  if (p.size() >= 20 && p[0] >> 4 == 4) return (p[16] & 0xf0) == 0xe0;
  if (p.size() >= 40 && p[0] >> 4 == 6) return p[24] == 0xff;
  return true;
}

net::Addr SourceOf(base::ByteView p) {
  if (p.size() >= 20 && p[0] >> 4 == 4) return net::Addr::FromBytes(p.subspan(12, 4));
  if (p.size() >= 40 && p[0] >> 4 == 6) return net::Addr::FromBytes(p.subspan(8, 16));
  return {};
}

netif* g_route = nullptr;

err_t RouteOutput(pbuf* p) {
  Interface* target = nullptr;
  netif* in = ip_current_input_netif();
  if (in != nullptr && in != g_route) target = static_cast<Interface*>(in->state);
  base::Bytes packet = CopyOut(p);
  if (target == nullptr) {
    auto it = Registry().find(SourceOf(packet));
    if (it != Registry().end()) target = it->second;
  }
  if (target == nullptr) return ERR_OK;
  if (auto ip = ParseIPv4(packet); ip && ip->src == kRouteAddress) {
    // lwIP sends its ICMP errors from the route interface's address.
    if (ip->protocol != kProtoICMP || !target->Address().Is4()) return ERR_OK;
    RewriteIPv4(packet, *ip, {target->Address(), 0}, {ip->dst, 0});
  }
  target->OutputLocked(std::move(packet));
  return ERR_OK;
}

err_t RouteOutput4(netif*, pbuf* p, const ip4_addr_t*) { return RouteOutput(p); }
err_t RouteOutput6(netif*, pbuf* p, const ip6_addr_t*) { return RouteOutput(p); }

err_t InterfaceOutput4(netif* n, pbuf* p, const ip4_addr_t*) {
  if (auto* i = static_cast<Interface*>(n->state)) i->OutputLocked(CopyOut(p));
  return ERR_OK;
}
err_t InterfaceOutput6(netif* n, pbuf* p, const ip6_addr_t*) {
  if (auto* i = static_cast<Interface*>(n->state)) i->OutputLocked(CopyOut(p));
  return ERR_OK;
}

err_t InitNetif(netif* n) {
  n->name[0] = 't';
  n->name[1] = 'n';
  n->flags = 0;  // a layer-3 link: no ARP, no broadcast
  return ERR_OK;
}

void InstallRouteLocked() {
  if (g_route != nullptr) return;
  g_route = new netif();
  const ip_addr_t addr = detail::ToLwip(kRouteAddress);
  const ip_addr_t mask = detail::ToLwip(net::Addr::V4({255, 255, 255, 255}));
  const ip_addr_t any = detail::ToLwip(net::Addr::V4({0, 0, 0, 0}));
  netif_add(g_route, ip_2_ip4(&addr), ip_2_ip4(&mask), ip_2_ip4(&any), nullptr, InitNetif,
            ip_input);
  g_route->output = RouteOutput4;
  g_route->output_ip6 = RouteOutput6;
  g_route->mtu = 65535;
  netif_set_up(g_route);
  netif_set_link_up(g_route);
  netif_set_default(g_route);
}

void FreeNetif(void* n) { delete static_cast<netif*>(n); }

}  // namespace

Interface::Interface(const net::Addr& address, int mtu, OutputFn output)
    : address_(address), mtu_(mtu), output_(std::move(output)) {}

base::Result<std::shared_ptr<Interface>> Interface::Create(Options options) {
  const net::Addr addr = options.address.Unmap();
  if (!addr.IsValid() ||
      std::all_of(addr.Bytes().begin(), addr.Bytes().end(), [](uint8_t b) { return b == 0; })) {
    return base::Fail(
        base::KindErrorf(ErrInvalidArgument, "netstack: bad interface address {}", addr.String()));
  }
  const int mtu = options.mtu <= 0 ? 1280 : options.mtu;
  if (mtu < (addr.Is4() ? 576 : 1280) || mtu > 65535) {
    return base::Fail(base::KindErrorf(ErrInvalidArgument, "netstack: bad MTU {}", mtu));
  }
  std::shared_ptr<Interface> iface(new Interface(addr, mtu, std::move(options.output)));
  iface->closed_ = true;  // until it is in the stack, so that a failure here frees it at once
  CoreLock lock;
  InstallRouteLocked();
  if (Registry().contains(addr) || addr == kRouteAddress) {
    return base::Fail(
        base::KindErrorf(ErrAddressInUse, "netstack: address {} is in use", addr.String()));
  }
  auto* n = new netif();
  const ip_addr_t lw = detail::ToLwip(addr);
  if (addr.Is4()) {
    const ip_addr_t mask = detail::ToLwip(net::Addr::V4({255, 255, 255, 255}));
    const ip_addr_t any = detail::ToLwip(net::Addr::V4({0, 0, 0, 0}));
    netif_add(n, ip_2_ip4(&lw), ip_2_ip4(&mask), ip_2_ip4(&any), iface.get(), InitNetif, ip_input);
  } else {
    netif_add_noaddr(n, iface.get(), InitNetif, ip_input);
    netif_ip6_addr_set(n, 0, ip_2_ip6(&lw));
    netif_ip6_addr_set_state(n, 0, IP6_ADDR_PREFERRED);
  }
  n->output = InterfaceOutput4;
  n->output_ip6 = InterfaceOutput6;
  n->mtu = static_cast<u16_t>(mtu);
#if LWIP_ND6_ALLOW_RA_UPDATES
  n->mtu6 = static_cast<u16_t>(mtu);
#endif
#if LWIP_IPV6_SEND_ROUTER_SOLICIT
  n->rs_count = 0;
#endif
  netif_set_up(n);  // the link stays down: see kRouteAddress
  iface->netif_ = n;
  iface->closed_ = false;
  Registry()[addr] = iface.get();
  return iface;
}

Interface::~Interface() {
  if (!closed_) Close();
}

bool Interface::Accepts(base::ByteView p) const {
  const bool ours =
      address_.Is4()
          ? p.size() >= 20 && p[0] >> 4 == 4 &&
                std::equal(p.begin() + 16, p.begin() + 20, address_.Bytes().begin())
          : p.size() >= 40 && p[0] >> 4 == 6 &&
                std::equal(p.begin() + 24, p.begin() + 40, address_.Bytes().begin());
  return ours && Servable(p);
}

std::optional<detail::PacketBuffer> Interface::Take(base::ByteView packet) {
  if (!Accepts(packet)) return std::nullopt;
  std::optional<base::Bytes> whole;
  if (detail::IsFragment6(packet)) {
    std::lock_guard lock(fragments_mu_);
    whole = fragments_.Add(packet, base::RealClock().Now());
    if (!whole || !Accepts(*whole)) return std::nullopt;
    packet = *whole;
  }
  detail::PacketBuffer buf(packet);
  if (!buf) return std::nullopt;
  return buf;
}

void Interface::Inject(base::ByteView packet) {
  auto buf = Take(packet);
  if (!buf) return;
  CoreLock lock;
  InjectLocked(std::move(*buf));
}

void Interface::Inject(std::span<const base::ByteView> packets) {
  std::vector<detail::PacketBuffer> bufs;
  bufs.reserve(packets.size());
  for (base::ByteView packet : packets) {
    if (auto buf = Take(packet)) bufs.push_back(std::move(*buf));
  }
  if (bufs.empty()) return;
  CoreLock lock;
  for (auto& buf : bufs) InjectLocked(std::move(buf));
}

void Interface::InjectLocked(detail::PacketBuffer packet) {
  if (closed_ || !packet || !Accepts(packet.Bytes())) return;
  pbuf* p = packet.Release();
  if (ip_input(p, netif_) != ERR_OK) pbuf_free(p);
}

void Interface::OutputLocked(base::Bytes packet) {
  if (closed_ || IsMulticast(packet) || !output_) return;
  output_(std::move(packet));
}

void Interface::AbortAllLocked() {
  while (!attachments_.empty()) {
    detail::Attachment* a = *attachments_.begin();
    attachments_.erase(attachments_.begin());
    a->AbortLocked();
  }
  // lwIP's own connections that no object of ours holds any more (closing, or waiting out
  // TIME-WAIT) must not outlive the interface either.
  detail::AbortConnectionsLocked(netif_get_index(netif_));
}

void Interface::Close() {
  netif* n = nullptr;
  {
    CoreLock lock;
    if (closed_) return;
    // Connections end with a reset that still goes out, so the peers learn of it.
    AbortAllLocked();
    closed_ = true;
    Registry().erase(address_);
    n = netif_;
    netif_ = nullptr;
    // Packets the stack sent to itself wait in the loopback queue for a poll that may
    // already be scheduled: drop them, so the poll finds nothing.
    if (n->loop_first != nullptr) {
      pbuf_free(n->loop_first);
      n->loop_first = n->loop_last = nullptr;
    }
    n->state = nullptr;
    netif_remove(n);
  }
  // Freed on the stack's thread behind any poll still queued for it (kept if that fails).
  (void)tcpip_callback(FreeNetif, n);
  std::lock_guard lock(fragments_mu_);
  fragments_.Clear();
}

}  // namespace tarn::netstack
