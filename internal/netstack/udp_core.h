// The state behind a UDPConn, shared with lwIP's receive callback. Package-internal.
// Locks as in Stream::Core: pcb_, iface_, self_ and on_close_ under the core lock, the queue
// under mu_.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

extern "C" {
#include "lwip/udp.h"
}

#include "internal/netstack/interface.h"
#include "internal/netstack/udp_conn.h"

namespace tarn::netstack {

class UDPConn::Core final : public detail::Attachment, public std::enable_shared_from_this<Core> {
 public:
  struct Options {
    uint16_t port = 0;
    // Set: the endpoint is connected to this address.
    std::optional<net::AddrPort> remote;
    // Lets several connected endpoints share one local port.
    bool share_port = false;
    // Runs once when the endpoint ends, with the core lock held.
    std::function<void()> on_close;
  };
  static base::Result<std::shared_ptr<Core>> OpenLocked(Interface* iface, Options options);

  base::Result<Datagram> ReadFrom(const base::Context& ctx, std::span<uint8_t> out);
  base::Result<void> WriteTo(base::ByteView data, const net::AddrPort* to);
  void Close();
  void AbortLocked() override;

  net::AddrPort local, remote;

 private:
  Core() = default;
  void EndLocked();
  static void OnRecv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port);

  // Core lock.
  udp_pcb* pcb_ = nullptr;
  Interface* iface_ = nullptr;
  std::shared_ptr<Core> self_;
  std::function<void()> on_close_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<base::Bytes, net::AddrPort>> queue_;
  bool closed_ = false;
};

}  // namespace tarn::netstack
