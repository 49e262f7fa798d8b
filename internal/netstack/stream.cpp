/*
 * Joins blocking calls from user threads to lwIP's callbacks through one shared Core per
 * connection. Received bytes go from OnRecv into a buffer that Read drains; written bytes go
 * straight into lwIP's queue, and Write sleeps when that is full until OnSent reports progress.
 * Waiting calls sleep on one condition variable under mu_ and recheck their own condition after a
 * wake. A connection leaves lwIP by Close, AbortLocked or OnError, and all three go through
 * DetachLocked, after which pcb_ is null and must not be used.
 */
#include "internal/netstack/stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/base/wait.h"
#include "internal/netstack/errors.h"
#include "internal/netstack/lwip_glue.h"
#include "internal/netstack/stack.h"
#include "internal/netstack/stream_core.h"

namespace tarn::netstack {

using detail::CoreLock;

namespace {

// Debian's lwIP is built with a 64 KiB send buffer, which caps the data in flight on each
// connection: through a tunnel whose round trip is a couple of milliseconds on a busy machine
// that is a fraction of the link. The buffer is only the connection's own count of free bytes,
// so each connection gets as much as its queue (TCP_SND_QUEUELEN segments, the library's own
// limit) can hold.
constexpr size_t kSendBuffer = size_t{TCP_SND_QUEUELEN} * TCP_MSS;

// What a connection holds received and unread before it stops opening lwIP's window again.
// lwIP's window (64 KiB in Debian's build) opens as soon as the data is in our buffer, not
// when it is read, so a reader that wakes late does not stall the sender.
constexpr size_t kReceiveBuffer = 256 * 1024;

// tcp_recved takes a 16-bit count, so larger amounts go in steps: 150000 is returned as 65535,
// 65535 and 18930. Zero bytes makes no call.
void GiveWindowLocked(tcp_pcb* pcb, size_t bytes) {
  while (bytes > 0) {
    const u16_t step = static_cast<u16_t>(std::min<size_t>(bytes, 0xffff));
    tcp_recved(pcb, step);
    bytes -= step;
  }
}

// Adds only the difference, since a new connection's count starts at TCP_SND_BUF. It must run once
// per connection, before anything is queued. With a 16-bit window type the sum might not fit, so
// nothing changes there.
void EnlargeSendBuffer(tcp_pcb* pcb) {
  if constexpr (sizeof(tcpwnd_size_t) >= 4 && kSendBuffer > TCP_SND_BUF) {
    pcb->snd_buf += static_cast<tcpwnd_size_t>(kSendBuffer - TCP_SND_BUF);
  }
}

}  // namespace

Stream::~Stream() { Close(); }
base::Result<size_t> Stream::Read(const base::Context& ctx, std::span<uint8_t> out) {
  return core_->Read(ctx, out);
}
base::Result<void> Stream::Write(const base::Context& ctx, base::ByteView data) {
  return core_->Write(ctx, data);
}
base::Result<void> Stream::CloseWrite() { return core_->CloseWrite(); }
void Stream::Close() { core_->Close(); }
const net::AddrPort& Stream::LocalAddr() const { return core_->local; }
const net::AddrPort& Stream::RemoteAddr() const { return core_->remote; }

std::shared_ptr<Stream::Core> Stream::Core::AdoptLocked(tcp_pcb* pcb, Interface* iface,
                                                        bool connected) {
  std::shared_ptr<Core> core(new Core());
  core->pcb_ = pcb;
  core->iface_ = iface;
  // The object owns itself from here on, because lwIP holds only the raw pointer given to tcp_arg.
  // The cycle lasts until Close, AbortLocked or OnError moves self_ out.
  core->self_ = core;
  core->connected_ = connected;
  core->local = {detail::FromLwip(pcb->local_ip), pcb->local_port};
  core->remote = {detail::FromLwip(pcb->remote_ip), pcb->remote_port};
  iface->AttachLocked(core.get());
  tcp_arg(pcb, core.get());
  tcp_recv(pcb, OnRecv);
  tcp_sent(pcb, OnSent);
  tcp_err(pcb, OnError);
  tcp_nagle_disable(pcb);
  EnlargeSendBuffer(pcb);
  return core;
}

base::Result<std::shared_ptr<Stream::Core>> Stream::Core::ConnectLocked(
    Interface* iface, const net::AddrPort& remote) {
  netif* n = iface->NetifLocked();
  if (n == nullptr) return base::Fail(base::Error(ErrClosed));
  const net::Addr& local_addr = iface->Address();
  tcp_pcb* pcb = tcp_new_ip_type(local_addr.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (pcb == nullptr) return base::Fail(base::Error(ErrNoBuffers));
  tcp_bind_netif(pcb, n);
  const ip_addr_t local_ip = detail::ToLwip(local_addr);
  if (tcp_bind(pcb, &local_ip, 0) != ERR_OK) {
    // Nothing is adopted yet, so the bare connection is dropped here; once AdoptLocked has run,
    // AbortLocked must do it to undo the attachment and self_ as well.
    tcp_abort(pcb);
    return base::Fail(base::Error(ErrAddressInUse));
  }
  auto core = AdoptLocked(pcb, iface, false);
  const ip_addr_t remote_ip = detail::ToLwip(remote.Addr());
  if (tcp_connect(pcb, &remote_ip, remote.Port(), OnConnected) != ERR_OK) {
    core->AbortLocked();
    return base::Fail(base::Error(ErrNetworkUnreachable));
  }
  // AdoptLocked copied the addresses before tcp_connect had set the remote one, so both are filled
  // in again.
  core->remote = remote;
  core->local = net::AddrPort(local_addr, pcb->local_port);
  return core;
}

base::Result<void> Stream::Core::WaitConnected(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  const bool settled =
      base::WaitUntil(lock, cv_, ctx, [&] { return connected_ || error_ || closed_; });
  // Success is tested first: a connection that was made and then failed still counts as connected,
  // and the next Read or Write reports the error.
  if (settled && connected_) return {};
  if (settled) return base::Fail(ErrorOrClosed());
  // Close takes the core lock and then mu_, so calling it with mu_ held would break the lock
  // order.
  lock.unlock();
  Close();
  return base::Fail(*ctx.Err());
}

// The callbacks go first, so that closing or aborting the returned connection does not call back
// into this object. Returns null when it was detached before, which makes a second Close harmless.
tcp_pcb* Stream::Core::DetachLocked() {
  tcp_pcb* pcb = pcb_;
  if (pcb != nullptr) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
  }
  if (iface_ != nullptr) iface_->DetachLocked(this);
  iface_ = nullptr;
  pcb_ = nullptr;
  return pcb;
}

void Stream::Core::Fail(base::Error err) {
  {
    std::lock_guard lock(mu_);
    // The first error stays; AbortLocked's ErrClosed does not hide an earlier reset.
    if (!error_) error_ = std::move(err);
  }
  cv_.notify_all();
}

base::Error Stream::Core::ErrorOrClosed() { return error_ ? *error_ : base::Error(ErrClosed); }

void Stream::Core::AbortLocked() {
  // self_ may be the last reference, so it is held here until Fail has finished with the members.
  auto keep = std::move(self_);
  if (tcp_pcb* pcb = DetachLocked()) tcp_abort(pcb);
  Fail(base::Error(ErrClosed));
}

void Stream::Core::Close() {
  // Declared outside the core lock's scope, so that if this is the last reference the object dies
  // after both locks are released and the waiters are notified.
  std::shared_ptr<Core> keep;
  {
    CoreLock lock;
    keep = std::move(self_);
    bool unread;
    {
      std::lock_guard l(mu_);
      unread = read_pos_ < received_.size();
    }
    if (tcp_pcb* pcb = DetachLocked()) {
      // lwIP resets a connection closed with data it holds unread; data held here counts too.
      if (unread || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    }
  }
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

base::Result<size_t> Stream::Core::Read(const base::Context& ctx, std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  size_t n = 0, give = 0;
  {
    std::unique_lock lock(mu_);
    const bool ready = base::WaitUntil(
        lock, cv_, ctx, [&] { return read_pos_ < received_.size() || eof_ || error_ || closed_; });
    if (!ready) return base::Fail(*ctx.Err());
    // Closing on this side wins over buffered data, while an error or the peer's end of stream is
    // reported only once the buffer is empty.
    if (closed_) return base::Fail(base::Error(ErrClosed));
    n = std::min(out.size(), received_.size() - read_pos_);
    if (n == 0) {
      if (error_) return base::Fail(*error_);
      return size_t{0};
    }
    std::memcpy(out.data(), received_.data() + read_pos_, n);
    read_pos_ += n;
    if (read_pos_ == received_.size()) {
      received_.clear();
      read_pos_ = 0;
    }
    // Everything owed is returned as soon as the backlog fits the limit: with 300 KiB unread, a
    // read of 60 KiB leaves 240 KiB and opens the window again.
    if (received_.size() - read_pos_ <= kReceiveBuffer) give = std::exchange(owed_, 0);
  }
  // mu_ is released by now, as the core lock must come first. The connection may have gone in
  // between, hence the check of pcb_.
  if (give > 0) {
    CoreLock lock;
    if (pcb_ != nullptr) GiveWindowLocked(pcb_, give);
  }
  return n;
}

base::Result<void> Stream::Core::Write(const base::Context& ctx, base::ByteView data) {
  // Held across the waits too, so the pieces of two large writes cannot mix.
  std::lock_guard serial(write_mu_);
  size_t done = 0;
  while (done < data.size()) {
    uint64_t epoch = 0;
    {
      CoreLock lock;
      if (pcb_ == nullptr) {
        std::lock_guard l(mu_);
        return base::Fail(ErrorOrClosed());
      }
      {
        std::lock_guard l(mu_);
        if (write_closed_) return base::Fail(base::Error(ErrClosed));
        // Read under the core lock, which OnSent also runs under. An acknowledgement that arrives
        // after the lock is released changes the epoch, so the wait below ends at once instead of
        // missing it.
        epoch = sent_epoch_;
      }
      size_t room = tcp_sndbuf(pcb_);
      if (tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) room = 0;
      // A piece is limited by lwIP's 16-bit length: 200000 bytes with room for 150000 go as 65535,
      // 65535 and 18930, then the loop waits, if the segment queue does not fill earlier.
      const size_t n = std::min({room, data.size() - done, size_t{0xffff}});
      if (n > 0) {
        const u8_t flags = TCP_WRITE_FLAG_COPY | (done + n < data.size() ? TCP_WRITE_FLAG_MORE : 0);
        const err_t err = tcp_write(pcb_, data.data() + done, static_cast<u16_t>(n), flags);
        if (err == ERR_OK) {
          done += n;
          tcp_output(pcb_);
          // Leaves the scope and so drops the core lock between pieces, letting lwIP's thread run
          // during a long write.
          continue;
        }
        if (err != ERR_MEM) return base::Fail(base::Error(ErrConnectionAborted));
      }
      tcp_output(pcb_);
    }
    std::unique_lock lock(mu_);
    const bool woke = base::WaitUntil(lock, cv_, ctx,
                                        [&] { return sent_epoch_ != epoch || error_ || closed_; });
    if (!woke) return base::Fail(*ctx.Err());
  }
  return {};
}

base::Result<void> Stream::Core::CloseWrite() {
  CoreLock lock;
  std::lock_guard l(mu_);
  if (pcb_ == nullptr) return base::Fail(ErrorOrClosed());
  // A repeated call succeeds without a second shutdown.
  if (write_closed_) return {};
  write_closed_ = true;
  if (tcp_shutdown(pcb_, 0, 1) != ERR_OK) return base::Fail(base::Error(ErrConnectionAborted));
  return {};
}

err_t Stream::Core::OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* core = static_cast<Core*>(arg);
  if (core == nullptr) {
    if (p != nullptr) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  size_t give = 0;
  {
    std::lock_guard lock(core->mu_);
    if (p == nullptr) {
      core->eof_ = true;
    } else {
      // Read bytes are dropped only once they are more than half the buffer, so a move copies
      // fewer bytes than it frees: at 60 of 100 read, 40 are moved.
      if (core->read_pos_ > 0 && core->read_pos_ * 2 > core->received_.size()) {
        core->received_.erase(core->received_.begin(),
                              core->received_.begin() + static_cast<ptrdiff_t>(core->read_pos_));
        core->read_pos_ = 0;
      }
      const size_t at = core->received_.size();
      core->received_.resize(at + p->tot_len);
      pbuf_copy_partial(p, core->received_.data() + at, p->tot_len, 0);
      core->owed_ += p->tot_len;
      // Past the limit the bytes stay in owed_ and the sender's window shrinks until Read catches
      // up.
      if (core->received_.size() - core->read_pos_ <= kReceiveBuffer) {
        give = std::exchange(core->owed_, 0);
      }
    }
  }
  if (p != nullptr) pbuf_free(p);
  GiveWindowLocked(pcb, give);
  core->cv_.notify_all();
  return ERR_OK;
}

err_t Stream::Core::OnSent(void* arg, tcp_pcb*, u16_t) {
  auto* core = static_cast<Core*>(arg);
  if (core == nullptr) return ERR_OK;
  {
    std::lock_guard lock(core->mu_);
    ++core->sent_epoch_;
  }
  core->cv_.notify_all();
  return ERR_OK;
}

err_t Stream::Core::OnConnected(void* arg, tcp_pcb*, err_t) {
  auto* core = static_cast<Core*>(arg);
  if (core == nullptr) return ERR_OK;
  {
    std::lock_guard lock(core->mu_);
    core->connected_ = true;
  }
  core->cv_.notify_all();
  return ERR_OK;
}

void Stream::Core::OnError(void* arg, err_t err) {
  auto* core = static_cast<Core*>(arg);
  if (core == nullptr) return;
  // lwIP has freed the connection already.
  auto keep = std::move(core->self_);
  // Cleared before DetachLocked, which would otherwise write its null callbacks into freed memory.
  core->pcb_ = nullptr;
  core->DetachLocked();
  bool connected;
  {
    std::lock_guard lock(core->mu_);
    connected = core->connected_;
  }
  // The same lwIP code means different things before and after the handshake: a reset of an
  // unanswered SYN is a refusal, and an abort then is reported as a timeout.
  switch (err) {
    case ERR_RST:
      core->Fail(base::Error(connected ? ErrConnectionReset : ErrConnectionRefused));
      break;
    case ERR_ABRT:
      core->Fail(base::Error(connected ? ErrConnectionAborted : ErrTimedOut));
      break;
    default:
      core->Fail(base::Error(ErrClosed));
      break;
  }
}

}  // namespace tarn::netstack
