// The handshake task: consumes initiations, responses and cookie replies, and sends the
// initiations that peers and their timers ask for. One task, so handshakes never race each
// other; the DH work stays off the data path.
#include <cstring>

#include "internal/wireguard/constants.h"
#include "internal/wireguard/device_core.h"

namespace tarn::wireguard {
namespace {

std::span<const uint8_t> AsSpan(const void* p, size_t n) {
  return {static_cast<const uint8_t*>(p), n};
}

}  // namespace

// Requests that aren't retries are merged: exchange(true) returns the old flag, so a second
// request made while one is still queued pushes nothing. A retry neither reads nor sets the flag,
// so it is queued even beside a waiting request.
void DeviceCore::QueueInitiation(const std::shared_ptr<Peer>& peer, bool retry) {
  if (!retry && peer->initiation_queued.exchange(true)) return;
  HandshakeWork work;
  work.kind = retry ? HandshakeWork::Kind::kRetryInitiate : HandshakeWork::Kind::kInitiate;
  work.peer = peer;
  handshakes_.PushUrgent(std::move(work));
}

// Runs until Pop returns false. A queued initiation holds its peer weakly, so one whose peer is
// gone by now is skipped.
void DeviceCore::HandshakeLoop() {
  HandshakeWork work;
  while (handshakes_.Pop(work)) {
    if (work.kind == HandshakeWork::Kind::kMessage) {
      HandleHandshakeMessage(work);
    } else if (auto peer = work.peer.lock()) {
      const bool retry = work.kind == HandshakeWork::Kind::kRetryInitiate;
      // Cleared before the send, so that a request arriving during DoSendInitiation is queued
      // again instead of being lost.
      if (!retry) peer->initiation_queued = false;
      DoSendInitiation(peer, retry);
    }
    // Lets go of the message and endpoint now, rather than holding them through the next Pop.
    work = HandshakeWork();
  }
}

// Each case copies a full struct whatever work.len says, so this relies on MessageTypeOf naming a
// type only when the length fits it.
void DeviceCore::HandleHandshakeMessage(HandshakeWork& work) {
  switch (MessageTypeOf(work.msg.data(), work.len)) {
    case kMessageInitiation: {
      MessageInitiation msg;
      std::memcpy(&msg, work.msg.data(), sizeof msg);
      HandleInitiation(msg, work.endpoint);
      break;
    }
    case kMessageResponse: {
      MessageResponse msg;
      std::memcpy(&msg, work.msg.data(), sizeof msg);
      HandleResponse(msg, work.endpoint);
      break;
    }
    case kMessageCookieReply: {
      MessageCookieReply msg;
      std::memcpy(&msg, work.msg.data(), sizeof msg);
      HandleCookieReply(msg);
      break;
    }
    default:
      break;
  }
}

// A long backlog moves a deadline forward, and load is reported until that deadline passes. The
// answer therefore stays true for kUnderLoadAfterTime after the queue has drained, instead of
// flipping around the threshold.
bool DeviceCore::UnderLoad() {
  const int64_t now = clock_.Mono().time_since_epoch().count();
  if (handshakes_.Backlog() >= kUnderLoadQueueLength) {
    under_load_until_ns_.store(
        now + std::chrono::duration_cast<base::Duration>(kUnderLoadAfterTime).count());
    return true;
  }
  return now < under_load_until_ns_.load();
}

// Decides whether a message is worth the costly DH work, cheapest check first. mac1 is always
// required; mac2 and the rate limit count only under load.
bool DeviceCore::AdmitHandshake(std::span<const uint8_t> msg, uint32_t sender,
                                const EndpointPtr& from) {
  if (!from || !cookie_checker_.CheckMac1(msg)) {
    Verbose("dropping a handshake message with an invalid mac1");
    return false;
  }
  if (!UnderLoad()) return true;
  const std::vector<uint8_t> source = from->DstToBytes();
  // mac2 is tied to the source address. Without a valid one the sender gets a cookie reply,
  // addressed by its own index, and this message is dropped; it has to send a new one made with
  // the cookie.
  if (!cookie_checker_.CheckMac2(msg, source)) {
    MessageCookieReply reply = cookie_checker_.CreateReply(msg, sender, source);
    std::span<const uint8_t> datagram = AsSpan(&reply, sizeof reply);
    if (auto r = transport_->Send(std::span(&datagram, 1), from); !r) {
      Verbose("sending a cookie reply to {}: {}", from->DstToString(), r.error());
    }
    return false;
  }
  // Asked only after mac2 has shown that the sender receives at this address, so forged sources
  // don't use up another address's allowance.
  return ratelimiter_.Allow(from->DstIP());
}

void DeviceCore::HandleInitiation(const MessageInitiation& msg, const EndpointPtr& from) {
  if (!AdmitHandshake(AsSpan(&msg, sizeof msg), msg.sender, from)) return;
  const base::MonoTime now = clock_.Mono();
  std::shared_ptr<Peer> peer;
  std::shared_lock id_lock(static_mu_);
  // The lambda also stores the shared pointer in `peer`, which keeps the returned raw Handshake
  // pointer valid after the call. static_mu_ is held so that identity_ can't change meanwhile.
  Handshake* hs = ConsumeInitiation(identity_, msg, now, [&](const Key& key) -> Handshake* {
    peer = PeerByKey(key);
    return peer ? &peer->handshake : nullptr;
  });
  id_lock.unlock();
  if (hs == nullptr || !peer) {
    Verbose("dropping an invalid handshake initiation from {}", from->DstToString());
    return;
  }
  if (!peer->Running()) return;
  // Only an authenticated initiation may move the endpoint, and it does so before the response,
  // which SendHandshakeDatagram sends to the peer's current endpoint.
  peer->SetEndpoint(from);
  peer->rx_bytes.fetch_add(sizeof msg, std::memory_order_relaxed);
  peer->timers.AnyAuthenticatedPacketTraversal();
  peer->timers.AnyAuthenticatedPacketReceived();
  Verbose("{}: received handshake initiation", peer->Name());

  MessageResponse response;
  auto keypair = std::make_shared<Keypair>();
  {
    std::lock_guard lock(hs->mu);
    // A local_index of 0 means there is none. The old index is removed first, or its table entry
    // would outlive the handshake it named.
    if (hs->local_index != 0) indices_.Delete(hs->local_index);
    const uint32_t index = indices_.NewIndexForHandshake(peer);
    if (!CreateResponse(*hs, index, response) || !BeginSession(*hs, now, *keypair)) {
      indices_.Delete(index);
      hs->Clear();
      return;
    }
  }
  // The index must name the keypair before the response leaves, since the peer may send data to it
  // at once. The swap fails if the index was removed after the handshake lock was released.
  if (!indices_.SwapToKeypair(keypair->local_index, peer.get(), keypair)) return;
  peer->InstallKeypair(keypair);
  peer->timers.SessionDerived();
  // The MACs cover the message bytes, so they are written in place once the response is complete.
  peer->cookies.AddMacs(std::span(reinterpret_cast<uint8_t*>(&response), sizeof response));
  SendHandshakeDatagram(*peer, AsSpan(&response, sizeof response));
  Verbose("{}: sent handshake response", peer->Name());
}

void DeviceCore::HandleResponse(const MessageResponse& msg, const EndpointPtr& from) {
  if (!AdmitHandshake(AsSpan(&msg, sizeof msg), msg.sender, from)) return;
  IndexEntry entry = indices_.Lookup(msg.receiver);
  // An index that already has a keypair belongs to a finished handshake, so a duplicate response
  // stops here.
  if (!entry.peer || entry.keypair) return;
  std::shared_ptr<Peer> peer = entry.peer;
  bool ok;
  {
    std::shared_lock id_lock(static_mu_);
    ok = ConsumeResponse(identity_, peer->handshake, msg);
  }
  if (!ok) {
    Verbose("{}: dropping an invalid handshake response from {}", peer->Name(),
            from->DstToString());
    return;
  }
  if (!peer->Running()) return;
  auto keypair = std::make_shared<Keypair>();
  {
    std::lock_guard lock(peer->handshake.mu);
    if (!BeginSession(peer->handshake, clock_.Mono(), *keypair)) return;
  }
  if (!indices_.SwapToKeypair(keypair->local_index, peer.get(), keypair)) return;
  peer->SetEndpoint(from);
  peer->rx_bytes.fetch_add(sizeof msg, std::memory_order_relaxed);
  peer->InstallKeypair(keypair);
  peer->timers.AnyAuthenticatedPacketTraversal();
  peer->timers.AnyAuthenticatedPacketReceived();
  peer->HandshakeCompleted();
  peer->timers.SessionDerived();
  Verbose("{}: received handshake response", peer->Name());
  // Send what waited for the session, or a keepalive that confirms it to the responder.
  peer->SendKeepalive();
}

// Nothing is resent here: a stored cookie takes effect when AddMacs next runs for this peer.
void DeviceCore::HandleCookieReply(const MessageCookieReply& msg) {
  IndexEntry entry = indices_.Lookup(msg.receiver);
  if (!entry.peer) return;
  if (entry.peer->cookies.ConsumeReply(msg)) {
    Verbose("{}: received a cookie reply; the peer is under load", entry.peer->Name());
  }
}

void DeviceCore::DoSendInitiation(const std::shared_ptr<Peer>& peer, bool retry) {
  if (!peer->Running()) return;
  // A new request starts the attempt count afresh; a retry must keep it, or the count would never
  // build up.
  if (!retry) peer->timers.ResetHandshakeAttempts();
  const base::MonoTime now = clock_.Mono();
  MessageInitiation msg;
  {
    Handshake& hs = peer->handshake;
    std::shared_lock id_lock(static_mu_);
    std::lock_guard lock(hs.mu);
    // Applies to retries as well: at most one initiation per kRekeyTimeout. A zero time means none
    // was sent yet.
    if (!base::IsZero(hs.last_sent_initiation) && now - hs.last_sent_initiation < kRekeyTimeout) {
      return;
    }
    if (hs.local_index != 0) indices_.Delete(hs.local_index);
    const uint32_t index = indices_.NewIndexForHandshake(peer);
    if (!CreateInitiation(identity_, hs, clock_.Now(), index, msg)) {
      indices_.Delete(index);
      // The previous index is already deleted too, so local_index must not go on naming either
      // one.
      hs.local_index = 0;
      Verbose("{}: cannot start a handshake without a usable private key", peer->Name());
      return;
    }
    // Set before the datagram goes out, so a failed send also counts towards the interval.
    hs.last_sent_initiation = now;
  }
  peer->cookies.AddMacs(std::span(reinterpret_cast<uint8_t*>(&msg), sizeof msg));
  peer->timers.AnyAuthenticatedPacketTraversal();
  SendHandshakeDatagram(*peer, AsSpan(&msg, sizeof msg));
  // Runs even if the send failed or there was no endpoint, because SendHandshakeDatagram only logs
  // those cases.
  peer->timers.HandshakeInitiated();
  Verbose("{}: sent handshake initiation", peer->Name());
}

void DeviceCore::SendHandshakeDatagram(Peer& peer, std::span<const uint8_t> datagram) {
  EndpointPtr endpoint = peer.Endpoint();
  if (!endpoint) {
    Verbose("{}: no endpoint to send a handshake to", peer.Name());
    return;
  }
  if (auto r = transport_->Send(std::span(&datagram, 1), endpoint); !r) {
    Verbose("{}: sending a handshake message to {}: {}", peer.Name(), endpoint->DstToString(),
            r.error());
    return;
  }
  peer.tx_bytes.fetch_add(datagram.size(), std::memory_order_relaxed);
  peer.timers.AnyAuthenticatedPacketSent();
}

}  // namespace tarn::wireguard
