/*
 * Copies packet bytes into and out of lwIP's buffers, converts addresses, and walks lwIP's global
 * lists of connections and listeners. The stack changes those lists as it runs, so the functions
 * that walk them need the core lock throughout.
 */
#include "internal/netstack/lwip_glue.h"

#include <cstring>
#include <vector>

extern "C" {
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
}

namespace tarn::netstack::detail {

ip_addr_t ToLwip(const net::Addr& a) {
  ip_addr_t out;
  // Cleared first because the branches fill only part of the union; an unset address thus ends as
  // 0.0.0.0.
  std::memset(&out, 0, sizeof out);
  if (a.Is6()) {
    std::memcpy(ip_2_ip6(&out)->addr, a.Bytes().data(), 16);
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
  } else {
    if (a.Is4()) std::memcpy(&ip_2_ip4(&out)->addr, a.Bytes().data(), 4);
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
  }
  return out;
}

net::Addr FromLwip(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) {
    return net::Addr::FromBytes({reinterpret_cast<const uint8_t*>(ip_2_ip6(&a)->addr), 16});
  }
  return net::Addr::FromBytes({reinterpret_cast<const uint8_t*>(&ip_2_ip4(&a)->addr), 4});
}

// A pbuf's length has 16 bits. More than 65535 bytes would be cut by the cast, so they leave the
// buffer empty, just as a failed allocation does.
PacketBuffer::PacketBuffer(base::ByteView bytes)
    : p_(bytes.size() <= 0xffff ? pbuf_alloc(PBUF_RAW, static_cast<u16_t>(bytes.size()), PBUF_RAM)
                                : nullptr) {
  if (p_ != nullptr) std::memcpy(p_->payload, bytes.data(), bytes.size());
}

PacketBuffer::~PacketBuffer() {
  if (p_ != nullptr) pbuf_free(p_);
}

std::span<uint8_t> PacketBuffer::Bytes() {
  if (p_ == nullptr) return {};
  return {static_cast<uint8_t*>(p_->payload), p_->len};
}

pbuf* PacketBuffer::Release() {
  pbuf* p = p_;
  p_ = nullptr;
  return p;
}

base::Bytes CopyOut(const pbuf* p) {
  base::Bytes out(p->tot_len);
  pbuf_copy_partial(p, out.data(), p->tot_len, 0);
  return out;
}

void ForEachConnectionLocked(uint8_t netif_index, const std::function<void(tcp_pcb*)>& fn) {
  for (tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
    for (tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) {
      if (pcb->netif_idx == netif_index) fn(pcb);
    }
  }
}

void AbortConnectionsLocked(uint8_t netif_index) {
  // Collected first, since tcp_abort unlinks and frees the pcb from which the walk would go on.
  // The cleared argument keeps lwIP's error callback from reaching the former holder.
  std::vector<tcp_pcb*> found;
  ForEachConnectionLocked(netif_index, [&](tcp_pcb* pcb) { found.push_back(pcb); });
  for (tcp_pcb* pcb : found) {
    tcp_arg(pcb, nullptr);
    tcp_abort(pcb);
  }
}

bool ListeningLocked(uint8_t netif_index, uint16_t port) {
  for (tcp_pcb_listen* l = tcp_listen_pcbs.listen_pcbs; l != nullptr; l = l->next) {
    if (l->netif_idx == netif_index && l->local_port == port) return true;
  }
  return false;
}

}  // namespace tarn::netstack::detail
