// The state behind a Stream, shared with lwIP's callbacks. Package-internal; includes lwIP.
//
// Locks: pcb_, iface_ and self_ are guarded by the core lock; the rest by mu_, which is taken
// after the core lock, never before it. A Core never takes a lock in its destructor, so it may
// die inside a callback.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

extern "C" {
#include "lwip/tcp.h"
}

#include "internal/netstack/interface.h"
#include "internal/netstack/stream.h"

namespace tarn::netstack {

class Stream::Core final : public detail::Attachment, public std::enable_shared_from_this<Core> {
 public:
  // Takes over a connection lwIP accepted (connected) or one about to connect.
  static std::shared_ptr<Core> AdoptLocked(tcp_pcb* pcb, Interface* iface, bool connected);
  // Starts a connection from the interface's address to `remote`.
  static base::Result<std::shared_ptr<Core>> ConnectLocked(Interface* iface,
                                                           const net::AddrPort& remote);
  // Waits for the connection started by ConnectLocked; closes it when the context ends.
  base::Result<void> WaitConnected(const base::Context& ctx);

  base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> out);
  base::Result<void> Write(const base::Context& ctx, base::ByteView data);
  base::Result<void> CloseWrite();
  void Close();
  void AbortLocked() override;

  net::AddrPort local, remote;

 private:
  Core() = default;
  // Unhooks the connection from this object and the interface; returns it.
  tcp_pcb* DetachLocked();
  void Fail(base::Error err);
  base::Error ErrorOrClosed();

  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t OnSent(void* arg, tcp_pcb* pcb, u16_t len);
  static err_t OnConnected(void* arg, tcp_pcb* pcb, err_t err);
  static void OnError(void* arg, err_t err);

  // Core lock.
  tcp_pcb* pcb_ = nullptr;
  Interface* iface_ = nullptr;
  std::shared_ptr<Core> self_;  // keeps this alive while lwIP refers to it

  std::mutex write_mu_;  // one Write at a time
  std::mutex mu_;
  std::condition_variable cv_;
  base::Bytes received_;
  size_t read_pos_ = 0;
  size_t owed_ = 0;  // bytes received whose room lwIP's window has not been given back
  bool connected_ = false;
  bool eof_ = false;
  bool write_closed_ = false;
  bool closed_ = false;
  std::optional<base::Error> error_;
  uint64_t sent_epoch_ = 0;
};

}  // namespace tarn::netstack
