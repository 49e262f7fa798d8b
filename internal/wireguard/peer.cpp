/*
 * Numbers a peer's staged packets under its current session, hands them to the device's outbound
 * queue, and moves sessions through three slots: next, current and previous. Packets that find no
 * usable session stay staged while a handshake is requested. A finished handshake fills a slot
 * through InstallKeypair, and ReceivedWith promotes a session made as responder once a packet
 * arrives under it. Staged packets, keypairs, endpoint and handshake each have their own mutex;
 * staged_mu_ is taken before keypairs_mu_, and work is queued on the device with none of them
 * held.
 */
#include "internal/wireguard/peer.h"

#include "internal/base/encoding.h"
#include "internal/wireguard/constants.h"
#include "internal/wireguard/device_core.h"

namespace tarn::wireguard {
namespace {

std::string ShortName(const Key& key) {
  std::string b64 = base::Base64Encode(key);
  // A 32-byte key encodes to 44 characters with one '=' at the end, so positions 39 to 42 are the
  // last four that carry key data.
  return "peer(" + b64.substr(0, 4) + "…" + b64.substr(39, 4) + ")";
}

bool UsableForSending(const Keypair& k, base::MonoTime now) {
  return now - k.created < kRejectAfterTime &&
         k.send_counter.load(std::memory_order_relaxed) < kRejectAfterMessages;
}

}  // namespace

Peer::Peer(DeviceCore& device, const Key& public_key)
    : cookies(device.Clock()),
      timers(device.Clock(), *this),
      device_(device),
      public_key_(public_key),
      name_(ShortName(public_key)) {
  handshake.remote_static = public_key;
  cookies.Init(public_key);
}

// The timers hold a reference to this peer, so they are stopped before its members go away, even
// if Stop was not called.
Peer::~Peer() { timers.Stop(); }

void Peer::Start() {
  if (running_.exchange(true)) return;
  timers.Start();
  {
    std::lock_guard lock(handshake.mu);
    handshake.last_sent_initiation = base::MonoTime{};
  }
  device_.Verbose("{}: starting", name_);
}

void Peer::Stop() {
  // The exchange lets one caller through. Clearing the flag first makes StagePackets release new
  // packets, so the queue emptied at the end does not fill again from later calls.
  if (!running_.exchange(false)) return;
  device_.Verbose("{}: stopping", name_);
  timers.Stop();
  ZeroKeyMaterial();
  DropStagedPackets();
}

EndpointPtr Peer::Endpoint() {
  std::lock_guard lock(endpoint_mu_);
  return endpoint_;
}

void Peer::SetEndpoint(EndpointPtr endpoint) {
  std::lock_guard lock(endpoint_mu_);
  // Must come before the move, which leaves `endpoint` empty.
  endpoint_raw_.store(endpoint.get(), std::memory_order_relaxed);
  endpoint_ = std::move(endpoint);
}

void Peer::ClearEndpointSource() {
  std::lock_guard lock(endpoint_mu_);
  if (endpoint_) endpoint_->ClearSrc();
}

std::shared_ptr<Keypair> Peer::CurrentKeypair() {
  std::lock_guard lock(keypairs_mu_);
  return current_;
}

bool Peer::HasUsableSession() {
  const std::shared_ptr<Keypair> keypair = CurrentKeypair();
  return keypair && UsableForSending(*keypair, device_.Clock().Mono());
}

// Call with keypairs_mu_ held. The index is read from the keypair, so it is removed before the
// reference is dropped; an empty slot is left as it is.
void Peer::DropKeypair(std::shared_ptr<Keypair>& k) {
  if (k) device_.Indices().Delete(k->local_index);
  k.reset();
}

void Peer::InstallKeypair(std::shared_ptr<Keypair> keypair) {
  std::lock_guard lock(keypairs_mu_);
  // As initiator we may send at once, so the keypair becomes current. With A current and B next, a
  // new C leaves B as previous and C as current, and A is dropped. As responder the keypair waits
  // in next_ and the current one keeps sending.
  if (keypair->initiator) {
    if (next_) {
      // An unconfirmed session of ours as responder is kept as previous, in case the other
      // side already uses it.
      DropKeypair(previous_);
      previous_ = std::move(next_);
      next_.reset();
      DropKeypair(current_);
    } else {
      DropKeypair(previous_);
      previous_ = std::move(current_);
    }
    current_ = std::move(keypair);
  } else {
    DropKeypair(next_);
    DropKeypair(previous_);
    next_ = std::move(keypair);
  }
}

bool Peer::ReceivedWith(const Keypair* keypair) {
  std::lock_guard lock(keypairs_mu_);
  // Matches by address. Promotion empties next_, so true is returned once per responder keypair,
  // on the first packet that confirms it.
  if (keypair == nullptr || next_.get() != keypair) return false;
  DropKeypair(previous_);
  previous_ = std::move(current_);
  current_ = std::move(next_);
  next_.reset();
  return true;
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::lock_guard lock(handshake.mu);
    device_.Indices().Delete(handshake.local_index);
    handshake.Clear();
    handshake.last_sent_initiation = base::MonoTime{};
  }
  std::lock_guard lock(keypairs_mu_);
  // The keypairs and their indices stay in place, but a counter at the limit fails
  // UsableForSending, so the next send asks for a handshake.
  if (current_) current_->send_counter.store(kRejectAfterMessages);
  if (next_) next_->send_counter.store(kRejectAfterMessages);
}

void Peer::ZeroKeyMaterial() {
  {
    std::lock_guard lock(keypairs_mu_);
    DropKeypair(previous_);
    DropKeypair(current_);
    DropKeypair(next_);
  }
  std::lock_guard lock(handshake.mu);
  device_.Indices().Delete(handshake.local_index);
  handshake.Clear();
}

void Peer::HandshakeCompleted() {
  timers.HandshakeComplete();
  sent_lastminute_handshake = false;
  last_handshake_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          device_.Clock().Now().time_since_epoch()).count());
  last_handshake_mono.store(device_.Clock().Mono());
  device_.Verbose("{}: handshake complete", name_);
}

void Peer::StagePackets(Element* const* elems, size_t n) {
  if (!Running()) {
    device_.OutboundPool().Release(elems, n);
    return;
  }
  {
    std::lock_guard lock(staged_mu_);
    for (size_t i = 0; i < n; ++i) {
      // Takes ownership of the elements. When the queue is full the oldest packet is released for
      // each new one, so the newest remain.
      if (staged_.size() >= kMaxStagedPackets) {
        device_.OutboundPool().Release(staged_.front());
        staged_.pop_front();
      }
      staged_.push_back(elems[i]);
    }
  }
  SendStagedPackets();
}

void Peer::SendStagedPackets() {
  std::shared_ptr<Keypair> keypair;
  Element* batch[kMaxStagedPackets];
  size_t n = 0;
  bool want_rekey = false;
  {
    std::lock_guard lock(staged_mu_);
    if (staged_.empty() || !Running()) return;
    const base::MonoTime now = device_.Clock().Mono();
    keypair = CurrentKeypair();
    if (keypair && UsableForSending(*keypair, now)) {
      n = std::min(staged_.size(), kMaxStagedPackets);
      // Reserves the whole batch in one step: with first = 100 and n = 3 the packets get 100, 101
      // and 102. Holding staged_mu_ keeps the counters in staging order.
      const uint64_t first = keypair->send_counter.fetch_add(n, std::memory_order_relaxed);
      // A batch that would cross the limit is not sent even in part. It stays staged, and the n ==
      // 0 path below requests a new session.
      if (first + n > kRejectAfterMessages) {
        keypair->send_counter.store(kRejectAfterMessages);
        n = 0;
      } else {
        for (size_t i = 0; i < n; ++i) {
          batch[i] = staged_.front();
          staged_.pop_front();
          batch[i]->counter = first + i;
        }
        // Only the initiator renews an ageing session, so the two sides do not both start a
        // handshake.
        want_rekey = keypair->initiator && (now - keypair->created >= kRekeyAfterTime ||
                                            first + n >= kRekeyAfterMessages);
      }
    }
  }
  auto self = weak_from_this().lock();
  if (!self) return;
  if (n == 0) {
    device_.QueueInitiation(self, false);
    return;
  }
  device_.QueueOutbound(self, keypair, batch, n);
  if (want_rekey) device_.QueueInitiation(self, false);
  // More may have been staged meanwhile than one batch takes.
  bool more;
  {
    std::lock_guard lock(staged_mu_);
    more = !staged_.empty();
  }
  if (more) SendStagedPackets();
}

void Peer::SendKeepalive() {
  if (!Running()) return;
  bool waits_for_handshake = false;
  {
    std::lock_guard lock(staged_mu_);
    // Without a session a keepalive could only wait for the handshake, holding one of the
    // data plane's buffers all the while: thousands of silent peers would take them all. The
    // handshake opens the path by itself, and the response to it sends the keepalive.
    waits_for_handshake = staged_.empty() && !HasUsableSession();
    // Packets already staged serve as the sign of life, so an empty one is added only when there
    // are none.
    if (staged_.empty() && !waits_for_handshake) {
      Element* e = device_.OutboundPool().TryAcquire();
      if (e == nullptr) return;  // the data plane is full: data is flowing anyway
      e->len = 0;
      staged_.push_back(e);
    }
  }
  if (!waits_for_handshake) {
    SendStagedPackets();
  } else if (auto self = weak_from_this().lock()) {
    device_.QueueInitiation(self, false);
  }
}

void Peer::DropStagedPackets() {
  std::lock_guard lock(staged_mu_);
  for (Element* e : staged_) device_.OutboundPool().Release(e);
  staged_.clear();
}

void Peer::SendHandshakeInitiation(bool retry) {
  if (auto self = weak_from_this().lock()) device_.QueueInitiation(self, retry);
}

void Peer::LogVerbose(const std::string& line) { device_.Verbose("{}: {}", name_, line); }

}  // namespace tarn::wireguard
