/*
 * Runs the life of a WireGuard device: its tasks, its up and down states and its shutdown. Packets
 * become jobs in an ordered queue and, when a worker may help, in a shared work queue too; a
 * worker or the consumer encrypts or decrypts each one. Start launches the long-lived tasks, while
 * receive tasks last from UpLocked to DownLocked. state_mu_ guards the up and closed states, and
 * ipc_mu_ is taken before it where both are held. Close ends the tasks in the order the data
 * flows.
 */
#include "internal/wireguard/device.h"

#include <cerrno>
#include <limits>
#include <thread>

#include "internal/wireguard/constants.h"
#include "internal/wireguard/device_core.h"

namespace tarn::wireguard {
namespace {

// Elements per direction: enough to keep every core busy (about 1.4 MB of packets in flight,
// several times a fast link's round trip), small enough that a full pipeline stays a few
// megabytes of touched memory (a page per element).
constexpr size_t kPoolElements = 1024;

void WaitAll(std::vector<base::Task>& tasks) {
  for (auto& t : tasks) t.Wait();
  tasks.clear();
}

}  // namespace

DeviceCore::DeviceCore(std::shared_ptr<Adapter> adapter, std::shared_ptr<Transport> transport,
                       DeviceOptions options)
    : clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      logger_(std::move(options.logger)),
      adapter_(std::move(adapter)),
      transport_(std::move(transport)),
      workers_count_(options.crypto_workers),
      cookie_checker_(clock_),
      ratelimiter_(clock_),
      outbound_pool_(kPoolElements),
      inbound_pool_(kPoolElements),
      events_ctx_(base::Context::Background()) {
  InitCrypto();
  // Zero asks for one worker per hardware thread; hardware_concurrency may itself return 0, hence
  // the floor of 1.
  if (workers_count_ == 0) workers_count_ = std::max(1u, std::thread::hardware_concurrency());
  if (auto mtu = adapter_->MTU(); mtu && *mtu > 0) mtu_ = *mtu;
  cookie_checker_.Init(identity_.public_key);
}

DeviceCore::~DeviceCore() { Close(); }

// A shared_ptr must already own the core, so this cannot run in the constructor. Each task holds
// self, which keeps the core alive while its loop runs.
void DeviceCore::Start() {
  auto self = shared_from_this();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  events_ctx_ = ctx;
  stop_events_ = cancel;
  for (size_t i = 0; i < workers_count_; ++i) {
    crypto_tasks_.push_back(
        base::StartTask("wg crypto " + std::to_string(i), [self] { self->CryptoWorker(); }));
  }
  producer_tasks_.push_back(base::StartTask("wg handshakes", [self] { self->HandshakeLoop(); }));
  producer_tasks_.push_back(
      base::StartTask("wg adapter reader", [self] { self->ReadAdapterLoop(); }));
  consumer_tasks_.push_back(base::StartTask("wg sender", [self] { self->SendLoop(); }));
  consumer_tasks_.push_back(
      base::StartTask("wg adapter writer", [self] { self->WriteAdapterLoop(); }));
  producer_tasks_.push_back(
      base::StartTask("wg adapter events", [self] { self->EventsLoop(); }));
}

// The job enters the ordered queue first, so its place is fixed before a worker can see it. If it
// does not reach work_ as well, the hold meant for a worker is dropped here.
void DeviceCore::Dispatch(OrderedQueue& queue, Job* job) {
  // Waking a thread costs more than a job takes to seal, so a worker is woken only once jobs
  // pile up; a lone job is done by the consumer or by a worker that is awake anyway.
  const OrderedQueue::Taker taker = queue.Push(job);
  if (taker == OrderedQueue::Taker::kConsumer ||
      !work_.Push(job, std::numeric_limits<size_t>::max(), taker == OrderedQueue::Taker::kWorker)) {
    jobs_.Drop(job);  // the consumer does it (closing included)
  }
}

void DeviceCore::CryptoWorker() {
  for (Job* job; work_.Pop(job);) {
    // The consumer may have done the job already; then only our hold on it is left.
    if (job->Claim()) {
      const bool encrypt = job->kind == Job::Kind::kEncrypt;
      if (encrypt) {
        Encrypt(*job);
      } else {
        Decrypt(*job);
      }
      // Release order makes the finished bytes visible to a consumer that reads done with acquire
      // order. It is set before the notification, so a consumer woken by that finds the job
      // finished.
      job->done.store(true, std::memory_order_release);
      (encrypt ? send_queue_ : write_queue_).NotifyDone(job);
    }
    jobs_.Drop(job);
  }
}

void DeviceCore::EventsLoop() {
  auto events = adapter_->Events();
  if (!events) return;
  while (auto ev = events->Next(events_ctx_)) {
    switch (*ev) {
      case AdapterEvent::kMTUUpdate:
        if (auto mtu = adapter_->MTU(); mtu && *mtu > 0) {
          mtu_ = *mtu;
          Verbose("interface MTU is now {}", *mtu);
        }
        break;
      case AdapterEvent::kUp: {
        // Back on the port peers know, where it is still free and none is configured.
        std::lock_guard lock(state_mu_);
        // Up would lock state_mu_ a second time and would not keep the port, so UpLocked is called
        // under the lock taken here.
        if (auto r = UpLocked(/*keep_port=*/true); !r) {
          Errorf("bringing the interface up: {}", r.error());
        }
        break;
      }
      case AdapterEvent::kDown:
        if (auto r = Down(); !r) Errorf("taking the interface down: {}", r.error());
        break;
    }
  }
}

void DeviceCore::StartReceivers(std::vector<ReceiveFunc> receivers) {
  auto self = shared_from_this();
  for (size_t i = 0; i < receivers.size(); ++i) {
    receivers_.push_back(base::StartTask(
        "wg receive " + std::to_string(i),
        [self, fn = std::move(receivers[i])] { self->ReceiveLoop(fn); }));
  }
}

// This just waits, so the transport must be closed first to end the receive loops. DownLocked
// calls it with state_mu_ held, so a receive task must not wait for that lock.
void DeviceCore::StopReceivers() {
  for (auto& t : receivers_) t.Wait();
  receivers_.clear();
}

base::Result<void> DeviceCore::Up() {
  std::lock_guard lock(state_mu_);
  return UpLocked();
}

base::Result<void> DeviceCore::UpLocked(bool keep_port) {
  if (closed_) return base::Fail(base::Error("wireguard: device is closed"));
  if (up_) return {};
  // With no port configured and 51000 bound last time, 51000 is tried first and then 0, which lets
  // the transport choose. A configured port has no such fallback: failing to open it is an error.
  const bool same_port = keep_port && listen_port_ == 0 && bound_port_ != 0;
  auto opened = transport_->Open(same_port ? bound_port_ : listen_port_);
  if (!opened && same_port) opened = transport_->Open(0);
  if (!opened) {
    return base::Fail(base::Errorf("wireguard: open transport: {}", opened.error())
                          .WithDetail(IpcErrno{EADDRINUSE}));
  }
  bound_port_ = opened->port;
  if (fwmark_ != 0) {
    if (auto r = transport_->SetMark(fwmark_); !r) Errorf("setting fwmark: {}", r.error());
  }
  StartReceivers(std::move(opened->receivers));
  up_.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<Peer>> peers;
  {
    // The list is copied so that peers_mu_ is not held while peers start and send.
    std::shared_lock plock(peers_mu_);
    peers = peers_.InOrder();
  }
  for (auto& p : peers) {
    p->Start();
    if (p->timers.PersistentKeepalive() > 0) p->SendKeepalive();
  }
  Verbose("interface up, listening on port {}", bound_port_);
  return {};
}

base::Result<void> DeviceCore::Down() {
  std::lock_guard lock(state_mu_);
  DownLocked();
  return {};
}

void DeviceCore::DownLocked() {
  if (!up_) return;
  up_.store(false, std::memory_order_release);
  // Receive tasks end before the peers stop, so none of them meets a stopped peer. bound_port_ is
  // left as it is, for UpLocked to try again.
  if (auto r = transport_->Close(); !r) Errorf("closing transport: {}", r.error());
  StopReceivers();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock plock(peers_mu_);
    peers = peers_.InOrder();
  }
  for (auto& p : peers) p->Stop();
  Verbose("interface down");
}

// closed_ is set under both locks, so no later UpLocked opens the transport. The locks are
// released before the waits below: the events task may be blocked on state_mu_, and waiting for it
// with that lock held would deadlock.
void DeviceCore::Close() {
  {
    std::lock_guard ipc(ipc_mu_);
    std::lock_guard lock(state_mu_);
    if (closed_) return;
    closed_ = true;
    DownLocked();
  }
  if (auto r = adapter_->Close(); !r) Errorf("closing adapter: {}", r.error());
  (void)transport_->Close();
  if (stop_events_) stop_events_();
  outbound_pool_.Close();
  inbound_pool_.Close();
  handshakes_.Close(/*discard=*/true);
  // Producers first, so every job that reaches the queues is finished and consumed.
  WaitAll(producer_tasks_);
  // The producers have ended, so they add no more jobs. Workers still notify the send and write
  // queues, so those close only after the workers are done.
  work_.Close();
  WaitAll(crypto_tasks_);
  send_queue_.Close();
  write_queue_.Close();
  WaitAll(consumer_tasks_);
  RemoveAllPeers();
  Verbose("device closed");
}

Device::Device(std::shared_ptr<Adapter> adapter, std::shared_ptr<Transport> transport,
               DeviceOptions options)
    : core_(std::make_shared<DeviceCore>(std::move(adapter), std::move(transport),
                                         std::move(options))) {
  core_->Start();
}

// The tasks share ownership of the core, so releasing core_ alone would not end them.
Device::~Device() { core_->Close(); }

base::Result<void> Device::Up() {
  std::lock_guard ipc(core_->ipc_mu_);
  return core_->Up();
}

base::Result<void> Device::Down() {
  std::lock_guard ipc(core_->ipc_mu_);
  return core_->Down();
}

void Device::Close() { core_->Close(); }

bool Device::IsClosed() const {
  // This turns true at the start of Close, while tasks may still be finishing.
  std::lock_guard lock(core_->state_mu_);
  return core_->closed_;
}

base::Result<void> Device::IpcSet(std::string_view text) { return core_->IpcSet(text); }

base::Result<std::string> Device::IpcGet() { return core_->IpcGet(); }

std::map<Key, base::MonoTime> Device::HandshakeReadings() {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(core_->peers_mu_);
    peers = core_->peers_.InOrder();
  }
  std::map<Key, base::MonoTime> out;
  // Each peer gets an entry, whether or not it has completed a handshake.
  for (const auto& p : peers) out[p->PublicKey()] = p->last_handshake_mono.load();
  return out;
}

int IpcErrnoOf(const base::Error& err) {
  // A failed transport open in UpLocked carries EADDRINUSE and yields that; the closed-device
  // error is given no code there and yields EIO.
  if (const IpcErrno* e = base::As<IpcErrno>(err)) return e->code;
  return EIO;
}

}  // namespace tarn::wireguard
