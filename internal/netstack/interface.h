// One interface of the process's stack (an lwIP netif) with exactly one address: packets from
// the link go in with Inject, packets the stack sends come out through the output function.
// The stack accepts only packets addressed to the interface itself, of the protocols it serves
// with headers that hold (see servable.h), and never forwards between interfaces; each
// interface's connections stay on it. IPv6 fragments are put together here (reassembly6.h)
// and reach the stack as whole datagrams. Two open interfaces never share an address.
//
// Thread-safety: every member may be called from any thread. The output function runs with
// the stack's core lock held, so it must not block or call into the stack.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>

#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/net/ip_addr.h"
#include "internal/netstack/reassembly6.h"

struct netif;

namespace tarn::netstack {

namespace detail {
class PacketBuffer;
// Something on an interface (a connection, listener or endpoint) that must end with it. It
// refers to its interface by plain pointer, which it must forget in AbortLocked.
class Attachment {
 public:
  // Ends it at once and forgets the interface; called with the core lock held.
  virtual void AbortLocked() = 0;

 protected:
  ~Attachment() = default;
};
}  // namespace detail

class Interface {
 public:
  using OutputFn = std::function<void(base::Bytes packet)>;
  struct Options {
    net::Addr address;
    // 1280 when zero or less.
    int mtu = 1280;
    OutputFn output;
  };

  // Fails with ErrInvalidArgument for an unset or unusable address or MTU, and with
  // ErrAddressInUse when another open interface has the address.
  static base::Result<std::shared_ptr<Interface>> Create(Options options);
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  const net::Addr& Address() const { return address_; }
  int MTU() const { return mtu_; }

  // A packet from the link; one not addressed to this interface, or not one the stack
  // serves, is dropped.
  void Inject(base::ByteView packet);
  // Several packets from the link, in order, under one take of the stack's lock.
  void Inject(std::span<const base::ByteView> packets);
  // Takes the interface out of the stack; every connection on it ends. Idempotent.
  void Close();

  // For the package, with the core lock held.
  struct netif* NetifLocked() const {
    return closed_ ? nullptr : netif_;
  }
  void InjectLocked(detail::PacketBuffer packet);
  void AttachLocked(detail::Attachment* a) { attachments_.insert(a); }
  void DetachLocked(detail::Attachment* a) { attachments_.erase(a); }
  // Sends one packet of the stack out through the output function.
  void OutputLocked(base::Bytes packet);

 private:
  Interface(const net::Addr& address, int mtu, OutputFn output);
  bool Accepts(base::ByteView packet) const;
  // The buffer in which a packet from the link goes into the stack: none for a packet the
  // interface does not accept, or for a fragment while its datagram is incomplete.
  std::optional<detail::PacketBuffer> Take(base::ByteView packet);
  void AbortAllLocked();

  const net::Addr address_;
  const int mtu_;
  const OutputFn output_;
  // Guarded by the core lock; closed_ is also read without it, to let a closed interface die
  // anywhere (even inside an lwIP callback).
  struct netif* netif_ = nullptr;
  std::atomic<bool> closed_ = false;
  std::set<detail::Attachment*> attachments_;
  std::mutex fragments_mu_;
  detail::Reassembly6 fragments_;  // fragments_mu_
};

}  // namespace tarn::netstack
