/*
 * Carries datagrams between lwIP's UDP control blocks and blocking callers. Incoming ones pass
 * from OnRecv through queue_ to a waiting ReadFrom; outgoing ones go from WriteTo straight into
 * lwIP. OpenLocked builds an endpoint and EndLocked takes it apart, both with the core lock held
 * by the caller. EndLocked takes mu_ inside the core lock, so code holding mu_ must not ask for
 * the core lock.
 */
#include "internal/netstack/udp_conn.h"

#include <algorithm>
#include <cstring>

#include "internal/base/wait.h"
#include "internal/netstack/errors.h"
#include "internal/netstack/lwip_glue.h"
#include "internal/netstack/stack.h"
#include "internal/netstack/udp_core.h"

namespace tarn::netstack {
namespace {

using detail::CoreLock;

// Datagrams waiting to be read; more are dropped.
constexpr size_t kQueueLimit = 512;

}  // namespace

base::Result<std::shared_ptr<UDPConn::Core>> UDPConn::Core::OpenLocked(Interface* iface,
                                                                       Options options) {
  netif* n = iface->NetifLocked();
  if (n == nullptr) return base::Fail(base::Error(ErrClosed));
  udp_pcb* pcb = udp_new_ip_type(iface->Address().Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (pcb == nullptr) return base::Fail(base::Error(ErrNoBuffers));
  // Must precede udp_bind, which consults the option when another endpoint already has the port.
  if (options.share_port) ip_set_option(pcb, SOF_REUSEADDR);
  udp_bind_netif(pcb, n);
  const ip_addr_t local_ip = detail::ToLwip(iface->Address());
  if (udp_bind(pcb, &local_ip, options.port) != ERR_OK) {
    udp_remove(pcb);
    return base::Fail(base::Error(ErrAddressInUse));
  }
  std::shared_ptr<Core> core(new Core());
  if (options.remote) {
    const ip_addr_t remote_ip = detail::ToLwip(options.remote->Addr());
    if (options.remote->Addr().Is4() != iface->Address().Is4() ||
        udp_connect(pcb, &remote_ip, options.remote->Port()) != ERR_OK) {
      udp_remove(pcb);
      return base::Fail(base::Error(ErrNetworkUnreachable));
    }
    core->remote = *options.remote;
  }
  core->pcb_ = pcb;
  core->iface_ = iface;
  // The endpoint owns itself from here until EndLocked, which keeps the raw pointers given to the
  // interface and lwIP valid. The failures above return before this point and never run on_close,
  // so the caller cleans up after them.
  core->self_ = core;
  core->on_close_ = std::move(options.on_close);
  // Read back from the pcb because with port 0 lwIP picks the port during the bind.
  core->local = {iface->Address(), pcb->local_port};
  iface->AttachLocked(core.get());
  udp_recv(pcb, OnRecv, core.get());
  return core;
}

// The callback owns p and frees it on every path; the queue gets its own copy of the bytes.
void UDPConn::Core::OnRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* core = static_cast<Core*>(arg);
  if (core == nullptr) {
    pbuf_free(p);
    return;
  }
  base::Bytes data = detail::CopyOut(p);
  pbuf_free(p);
  {
    std::lock_guard lock(core->mu_);
    if (core->closed_ || core->queue_.size() >= kQueueLimit) return;
    core->queue_.emplace_back(std::move(data), net::AddrPort(detail::FromLwip(*addr), port));
  }
  core->cv_.notify_one();
}

void UDPConn::Core::EndLocked() {
  // Holds the last reference until the function returns; otherwise clearing self_ could destroy
  // the object while mu_ and cv_ are still in use. Removing the pcb next stops lwIP from calling
  // OnRecv with this pointer.
  auto keep = std::move(self_);
  if (pcb_ != nullptr) udp_remove(pcb_);
  pcb_ = nullptr;
  if (iface_ != nullptr) iface_->DetachLocked(this);
  iface_ = nullptr;
  if (auto hook = std::move(on_close_)) hook();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void UDPConn::Core::AbortLocked() { EndLocked(); }

void UDPConn::Core::Close() {
  CoreLock lock;
  EndLocked();
}

base::Result<Datagram> UDPConn::Core::ReadFrom(const base::Context& ctx, std::span<uint8_t> out) {
  std::unique_lock lock(mu_);
  const bool ready = base::WaitUntil(lock, cv_, ctx, [&] { return !queue_.empty() || closed_; });
  if (!ready) return base::Fail(*ctx.Err());
  // Checked before the queue, so datagrams still unread at Close are discarded.
  if (closed_) return base::Fail(base::Error(ErrClosed));
  auto [data, from] = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  // The part that does not fit is lost: a 1500-byte datagram read into 100 bytes copies 100 and
  // reports size 1500, from which Read returns 100.
  std::memcpy(out.data(), data.data(), std::min(out.size(), data.size()));
  return Datagram{data.size(), from};
}

base::Result<void> UDPConn::Core::WriteTo(base::ByteView data, const net::AddrPort* to) {
  // The 16-bit length must also cover the 8-byte UDP header and, for IPv4, the 20-byte IP header:
  // at most 65507 bytes for IPv4 and 65527 for IPv6.
  if (data.size() > 0xffff - 8 - (local.Addr().Is4() ? 20 : 0)) {
    return base::Fail(base::Error(ErrMessageTooLong));
  }
  // PBUF_TRANSPORT leaves room for the lower headers, and PBUF_RAM gives one contiguous payload,
  // so a single memcpy fills it.
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
  if (p == nullptr) return base::Fail(base::Error(ErrNoBuffers));
  std::memcpy(p->payload, data.data(), data.size());
  err_t err;
  {
    CoreLock lock;
    if (pcb_ == nullptr) {
      pbuf_free(p);
      return base::Fail(base::Error(ErrClosed));
    }
    if (to == nullptr) {
      err = remote.IsValid() ? udp_send(pcb_, p) : err_t{ERR_CONN};
    } else if (to->Addr().Is4() != local.Addr().Is4()) {
      err = ERR_RTE;
    } else {
      const ip_addr_t ip = detail::ToLwip(to->Addr());
      err = udp_sendto(pcb_, p, &ip, to->Port());
    }
    // lwIP's send calls do not take over the caller's reference, so it is released whether or not
    // the send worked.
    pbuf_free(p);
  }
  switch (err) {
    case ERR_OK:
      return {};
    case ERR_MEM:
    case ERR_BUF:
      return base::Fail(base::Error(ErrNoBuffers));
    case ERR_CONN:
      return base::Fail(base::Error("netstack: endpoint is not connected"));
    default:
      return base::Fail(base::Error(ErrNetworkUnreachable));
  }
}

// Needed because self_ would otherwise keep the core, and its port, alive after the handle is
// gone.
UDPConn::~UDPConn() { Close(); }
base::Result<Datagram> UDPConn::ReadFrom(const base::Context& ctx, std::span<uint8_t> out) {
  return core_->ReadFrom(ctx, out);
}
base::Result<size_t> UDPConn::Read(const base::Context& ctx, std::span<uint8_t> out) {
  auto d = core_->ReadFrom(ctx, out);
  if (!d) return base::Fail(d.error());
  return std::min(d->size, out.size());
}
base::Result<void> UDPConn::WriteTo(base::ByteView data, const net::AddrPort& to) {
  return core_->WriteTo(data, &to);
}
base::Result<void> UDPConn::Write(base::ByteView data) { return core_->WriteTo(data, nullptr); }
void UDPConn::Close() { core_->Close(); }
const net::AddrPort& UDPConn::LocalAddr() const { return core_->local; }
const net::AddrPort& UDPConn::RemoteAddr() const { return core_->remote; }

}  // namespace tarn::netstack
