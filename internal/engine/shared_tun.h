// The adapter the mesh's WireGuard device actually reads and writes. It sits on the real
// adapter (system or user-space) and does two jobs on what peers send: the guest filter (a
// remote-desktop guest reaches this PC only on one TCP port and with ICMP) and network
// sharing (a peer's TCP and UDP flows to outside addresses end in a user-space stack here and
// go on as this PC's own connections, the answers returning as if from the destination).
// What the system and the stack send goes to the device unfiltered. The adapter logs nothing.
//
// Thread-safety: the packet path takes no lock. The sharing switch, the guest port and the
// counters are atomic (the flows' own lock is taken only when a flow starts and at the
// switch); the guest set is immutable and replaced whole, so Write sees the old or the new one.
// Read and Write as wireguard::Adapter requires; every other member from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/engine/guest_filter.h"
#include "internal/netstack/forwarder.h"
#include "internal/netstack/packet_queue.h"
#include "internal/wireguard/adapter.h"
#include "internal/net/ip_addr.h"

namespace tarn::engine {

// The sharing counters as the local API shows them.
struct ShareStats {
  int64_t flows = 0;      // flows being forwarded now
  int64_t total = 0;      // flows forwarded since the adapter was made
  uint64_t rx_bytes = 0;  // packets into the stack, and bytes carried from peers outwards
  uint64_t tx_bytes = 0;  // bytes carried from outside back to peers

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("flows", self.flows);
    v("total", self.total);
    v("rx_bytes", self.rx_bytes);
    v("tx_bytes", self.tx_bytes);
  }
};

// Limits of the forwarded flows; tests shorten them.
struct SharedTUNOptions {
  // The clock of the UDP idle times; the machine's when null.
  base::Clock* clock = nullptr;
  base::Duration dial_limit = std::chrono::seconds(15);
  // A peer's handshake with the stack after the outside dial succeeded.
  base::Duration accept_limit = std::chrono::seconds(15);
  base::Duration dns_idle = std::chrono::seconds(20);
  base::Duration udp_idle = std::chrono::seconds(120);
};

class SharedTUN : public wireguard::Adapter {
 public:
  struct Flows;

  ~SharedTUN() override;

  // The real adapter's, so that a batch the device writes reaches it whole.
  size_t BatchSize() override { return std::max<size_t>(1, inner_->BatchSize()); }
  // Once: ends Read and the inner task, closes the real adapter (its result is returned),
  // and ends every forwarded flow. Later calls return success.
  base::Result<void> Close() override;
  std::shared_ptr<wireguard::AdapterEvents> Events() override { return inner_->Events(); }
  int File() override { return -1; }
  base::Result<int> MTU() override { return inner_->MTU(); }
  base::Result<std::string> Name() override { return inner_->Name(); }
  // The packets waiting for the device, at least one and one per buffer, each cut to the room
  // in its buffer.
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override;
  // The device's decrypted packets through the filter; dropped ones count as handled.
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;

  // The stack has a packet for the device.
  void WriteNotify();
  // Sets the one TCP port guests may use, then replaces the guest set.
  void SetGuests(uint32_t port, const std::vector<net::Addr>& guests);
  // The sharing switch; off also ends the flows forwarded until then.
  void SetEnabled(bool on);
  bool Enabled() const;
  ShareStats Stats() const;

 private:
  friend base::Result<std::shared_ptr<SharedTUN>> NewSharedTUN(std::shared_ptr<wireguard::Adapter>,
                                                               const net::Addr&,
                                                               const net::Prefix&, int,
                                                               base::LogFn, SharedTUNOptions);
  SharedTUN(std::shared_ptr<wireguard::Adapter> inner, const net::Addr& local,
            const net::Prefix& network, int mtu, base::LogFn log);
  void InnerLoop();

  const std::shared_ptr<wireguard::Adapter> inner_;
  const net::Addr local_;
  const net::Prefix network_;
  const int mtu_;
  const base::LogFn log_;
  std::atomic<std::shared_ptr<const GuestSet>> guests_;
  std::atomic<uint32_t> guest_port_ = 0;
  std::shared_ptr<netstack::Forwarder> stack_;
  netstack::PacketQueue out_;
  std::vector<base::Bytes> taken_;             // Read's
  std::vector<std::span<uint8_t>> passed_;  // Write's
  std::atomic<bool> closed_ = false;
  std::shared_ptr<Flows> flows_;
  base::Task inner_task_;
};

// The shared adapter on `inner`. Sharing starts off. Fails only when the stack's interface
// cannot be made (an invalid-argument error).
base::Result<std::shared_ptr<SharedTUN>> NewSharedTUN(std::shared_ptr<wireguard::Adapter> inner,
                                                      const net::Addr& local,
                                                      const net::Prefix& network, int mtu,
                                                      base::LogFn log,
                                                      SharedTUNOptions options = {});

}  // namespace tarn::engine
