/*
 * Turns an lwIP listening pcb into a queue of streams that threads can wait on. For a finished
 * handshake lwIP calls OnAccept, which wraps the connection in a Stream::Core and queues it;
 * Accept takes it from there and needs only mu_. While lwIP and the interface hold raw pointers to
 * the core, it keeps itself alive through self_, until Close or AbortLocked detaches it. Where
 * both locks are held, the core lock is taken first and mu_ second.
 */
#include "internal/netstack/listener.h"

#include <condition_variable>
#include <deque>
#include <mutex>

extern "C" {
#include "lwip/tcp.h"
}

#include "internal/base/wait.h"
#include "internal/netstack/errors.h"
#include "internal/netstack/lwip_glue.h"
#include "internal/netstack/network.h"
#include "internal/netstack/stack.h"
#include "internal/netstack/stream_core.h"

namespace tarn::netstack {
namespace {

using detail::CoreLock;

}  // namespace

// Locks as in Stream::Core: the listening pcb and the interface under the core lock, the
// queue under mu_.
class Listener::Core final : public detail::Attachment, public std::enable_shared_from_this<Core> {
 public:
  static base::Result<std::shared_ptr<Core>> ListenLocked(Interface* iface, uint16_t port,
                                                          size_t backlog);
  base::Result<std::shared_ptr<Stream>> Accept(const base::Context& ctx);
  void Close();
  void AbortLocked() override;

  // Set once before the core is handed out, so it is read without a lock.
  net::AddrPort addr;

 private:
  Core() = default;
  // Cuts the links from lwIP and the interface to this core and returns the pcb for the caller to
  // close, or null when that was done before. This makes a second Close harmless.
  tcp_pcb* DetachLocked();
  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err);

  // Core lock.
  tcp_pcb* pcb_ = nullptr;
  Interface* iface_ = nullptr;
  // A reference to this very object, held as long as others have raw pointers to it.
  std::shared_ptr<Core> self_;
  size_t backlog_ = 0;

  // Guards ready_ and closed_. Don't take the core lock while holding it: OnAccept and Close take
  // them the other way round.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Stream::Core>> ready_;
  bool closed_ = false;
};

base::Result<std::shared_ptr<Listener::Core>> Listener::Core::ListenLocked(Interface* iface,
                                                                           uint16_t port,
                                                                           size_t backlog) {
  netif* n = iface->NetifLocked();
  if (n == nullptr) return base::Fail(base::Error(ErrClosed));
  // Listeners take their port with address reuse, which lwIP would let a second listener
  // share: refuse a port that is listened on already.
  if (port != 0 && detail::ListeningLocked(netif_get_index(n), port)) {
    return base::Fail(base::Error(ErrAddressInUse));
  }
  tcp_pcb* pcb = tcp_new_ip_type(iface->Address().Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (pcb == nullptr) return base::Fail(base::Error(ErrNoBuffers));
  // As system listeners do, take the port even while old connections wait out TIME-WAIT.
  ip_set_option(pcb, SOF_REUSEADDR);
  // ListeningLocked finds listeners by this interface index.
  tcp_bind_netif(pcb, n);
  const ip_addr_t local = detail::ToLwip(iface->Address());
  if (tcp_bind(pcb, &local, port) != ERR_OK) {
    tcp_abort(pcb);
    return base::Fail(base::Error(ErrAddressInUse));
  }
  err_t err = ERR_OK;
  // On success lwIP frees `pcb` and returns another one in its place, so `pcb` must not be used
  // afterwards. On failure it stays allocated and has to be aborted here.
  tcp_pcb* listening = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
  if (listening == nullptr) {
    tcp_abort(pcb);
    return base::Fail(base::Error(ErrNoBuffers));
  }
  std::shared_ptr<Core> core(new Core());
  core->pcb_ = listening;
  core->iface_ = iface;
  core->self_ = core;
  core->backlog_ = backlog;
  // Read back from the pcb, since lwIP chooses the port when 0 was asked for.
  core->addr = {iface->Address(), listening->local_port};
  iface->AttachLocked(core.get());
  tcp_arg(listening, core.get());
  tcp_accept(listening, OnAccept);
  return core;
}

err_t Listener::Core::OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* core = static_cast<Core*>(arg);
  // lwIP also calls with a null pcb when it had no memory for the connection. For an error other
  // than ERR_ABRT it aborts the pcb itself.
  if (core == nullptr || pcb == nullptr || err != ERR_OK) return ERR_VAL;
  {
    std::lock_guard lock(core->mu_);
    // With a backlog of 128, a connection that finds 128 waiting is aborted. ERR_ABRT then tells
    // lwIP that the pcb is gone and must not be touched.
    if (core->closed_ || core->ready_.size() >= core->backlog_ || core->iface_ == nullptr) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    core->ready_.push_back(Stream::Core::AdoptLocked(pcb, core->iface_, true));
  }
  core->cv_.notify_one();
  return ERR_OK;
}

tcp_pcb* Listener::Core::DetachLocked() {
  tcp_pcb* pcb = pcb_;
  if (pcb != nullptr) {
    tcp_arg(pcb, nullptr);
    tcp_accept(pcb, nullptr);
  }
  if (iface_ != nullptr) iface_->DetachLocked(this);
  iface_ = nullptr;
  pcb_ = nullptr;
  return pcb;
}

void Listener::Core::AbortLocked() {
  // Keeps the core alive to the end of the function; self_ may have been the last reference.
  // Streams still in ready_ stay there until Close, but Accept no longer hands them out.
  auto keep = std::move(self_);
  if (tcp_pcb* pcb = DetachLocked()) tcp_close(pcb);
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void Listener::Core::Close() {
  // Declared outside the block so that the core, and mu_ with it, outlives both locks.
  std::shared_ptr<Core> keep;
  std::deque<std::shared_ptr<Stream::Core>> unaccepted;
  {
    CoreLock lock;
    keep = std::move(self_);
    if (tcp_pcb* pcb = DetachLocked()) tcp_close(pcb);
    std::lock_guard l(mu_);
    closed_ = true;
    unaccepted.swap(ready_);
  }
  cv_.notify_all();
  // Runs with neither lock held.
  for (auto& s : unaccepted) s->Close();
}

base::Result<std::shared_ptr<Stream>> Listener::Core::Accept(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  const bool ready = base::WaitUntil(lock, cv_, ctx, [&] { return !ready_.empty() || closed_; });
  if (!ready) return base::Fail(*ctx.Err());
  // Checked before the queue, so closing wins over a connection that is still waiting.
  if (closed_) return base::Fail(base::Error(ErrClosed));
  auto core = std::move(ready_.front());
  ready_.pop_front();
  return std::make_shared<Stream>(std::move(core));
}

Listener::~Listener() { Close(); }
base::Result<std::shared_ptr<Stream>> Listener::Accept(const base::Context& ctx) {
  return core_->Accept(ctx);
}
void Listener::Close() { core_->Close(); }
const net::AddrPort& Listener::Addr() const { return core_->addr; }

base::Result<std::shared_ptr<Listener>> ListenTCPOn(Interface& iface, uint16_t port,
                                                    size_t backlog) {
  CoreLock lock;
  auto core = Listener::Core::ListenLocked(&iface, port, backlog);
  if (!core) return base::Fail(core.error());
  return std::make_shared<Listener>(std::move(*core));
}

}  // namespace tarn::netstack
