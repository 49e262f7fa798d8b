// The inbound path: datagrams from the transport are sorted into handshake messages (for
// the handshake task) and transport data, which the crypto workers decrypt and the adapter
// writer checks (replay window, allowed source) and writes in order.
#include <cstring>
#include <thread>

#include "internal/wireguard/constants.h"
#include "internal/wireguard/device_core.h"

namespace tarn::wireguard {
namespace {

constexpr size_t kMaxReceiveBatch = 128;
constexpr size_t kMaxWriteJobs = 64;

// The length of the IP packet at p (padding cut off) and its source address, or 0 when the
// bytes are not an IP packet.
size_t InnerPacket(const uint8_t* p, size_t n, const uint8_t** src, size_t* src_len) {
  // The version nibble alone is not enough: the length test comes first so that the fields read
  // below lie inside the buffer. An empty or short plaintext falls through to 0.
  if (n >= 20 && (p[0] >> 4) == 4) {
    const size_t total = size_t(p[2]) << 8 | p[3];
    // Padding makes n larger than the IP length: with n = 112 and a total of 100, the last 12
    // bytes are cut off. A total below the minimum header or beyond the decrypted bytes is
    // refused.
    if (total < 20 || total > n) return 0;
    *src = p + 12;
    *src_len = 4;
    return total;
  }
  if (n >= 40 && (p[0] >> 4) == 6) {
    // The IPv6 length field leaves out the fixed header, so a field of 60 gives 100 bytes.
    const size_t total = 40 + (size_t(p[4]) << 8 | p[5]);
    if (total > n) return 0;
    *src = p + 8;
    *src_len = 16;
    return total;
  }
  return 0;
}

}  // namespace

// The loop owns the first `have` entries of elems. An element handed to a job is set to null here;
// the others stay and are filled again by the next receive. Consecutive transport messages with
// the same keypair and endpoint share one job, in arrival order.
void DeviceCore::ReceiveLoop(ReceiveFunc receive) {
  const size_t batch = std::clamp<size_t>(transport_->BatchSize(), 1, kMaxReceiveBatch);
  std::vector<Element*> elems(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch);
  std::vector<EndpointPtr> endpoints(batch);
  size_t have = 0;
  for (;;) {
    if (have < batch) {
      size_t got = inbound_pool_.Acquire(elems.data() + have, batch - have);
      // With elements left over from the last round, the loop goes on with a smaller batch; only
      // with none at all does it end.
      if (got == 0 && have == 0) return;
      have += got;
    }
    for (size_t i = 0; i < have; ++i) bufs[i] = {elems[i]->buf, kElementBufferSize};
    auto got = receive(std::span(bufs.data(), have), std::span(sizes.data(), have),
                       std::span(endpoints.data(), have));
    if (!got) {
      if (base::Is(got.error(), ErrNetClosed) || !IsUp()) break;
      Verbose("receiving: {}", got.error());
      // The pause keeps a lasting error from becoming a busy loop. The elements stay in place for
      // the next try.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const size_t n = std::min(*got, have);
    const base::MonoTime now = clock_.Mono();
    Job* job = nullptr;
    uint32_t cached_index = 0;
    IndexEntry entry;
    auto flush = [&] {
      if (job == nullptr) return;
      Dispatch(write_queue_, job);
      job = nullptr;
    };
    for (size_t i = 0; i < n; ++i) {
      Element* e = elems[i];
      const size_t len = std::min(sizes[i], kElementBufferSize);
      const uint32_t type = MessageTypeOf(e->buf, len);
      if (type == kMessageTransport) {
        const uint32_t index = LoadLE32(e->buf + kTransportReceiverOffset);
        // Reuses the last lookup while the receiver index repeats. The cache lives for one batch,
        // and an index that found no peer is looked up again.
        if (!entry.peer || index != cached_index) {
          entry = indices_.Lookup(index);
          cached_index = index;
        }
        if (!entry.keypair || now - entry.keypair->created >= kRejectAfterTime) continue;
        // The writer applies one keypair and one endpoint to a whole job, so a change of either
        // starts a new one.
        if (job != nullptr && (job->keypair != entry.keypair || job->endpoint != endpoints[i] ||
                               job->count == kMaxJobElements)) {
          flush();
        }
        if (job == nullptr) {
          job = jobs_.Get(2);
          job->kind = Job::Kind::kDecrypt;
          job->peer = entry.peer;
          job->keypair = entry.keypair;
          job->endpoint = endpoints[i];
        }
        e->len = len;
        e->counter = LoadLE64(e->buf + kTransportCounterOffset);
        job->elems[job->count++] = e;
        // The job owns the element from here on. Left in elems, it would be received into again
        // while a worker decrypts it.
        elems[i] = nullptr;
      } else if (type != 0) {
        HandshakeWork work;
        work.kind = HandshakeWork::Kind::kMessage;
        // The message is copied, so its element stays in elems for reuse, also when the queue is
        // full and the message is dropped.
        std::memcpy(work.msg.data(), e->buf, len);
        work.len = len;
        work.endpoint = endpoints[i];
        if (!handshakes_.Push(std::move(work), kHandshakeQueueSize)) {
          Verbose("dropping a handshake message: too many waiting");
        }
      }
    }
    flush();
    // The next receive may block for long, so the endpoints are let go first; jobs and handshake
    // work have their own pointers.
    for (size_t i = 0; i < n; ++i) endpoints[i].reset();
    size_t kept = 0;
    for (size_t i = 0; i < have; ++i) {
      // Closes the gaps: with four elements of which 0 and 2 were handed on, 1 and 3 move to the
      // front and have becomes 2. Entries from there on are stale until Acquire overwrites them.
      if (elems[i] != nullptr) elems[kept++] = elems[i];
    }
    have = kept;
  }
  inbound_pool_.Release(elems.data(), have);
}

// Opens each element in place and records the outcome in ok. A failed element stays in the job,
// where the writer skips and later releases it. Replay is not checked here, because the window
// belongs to the one writer task.
void DeviceCore::Decrypt(Job& job) {
  const Keypair& kp = *job.keypair;
  for (size_t i = 0; i < job.count; ++i) {
    Element* e = job.elems[i];
    uint8_t* body = e->buf + kTransportHeaderSize;
    // Needs a length of at least the header plus the tag; a shorter one would wrap around.
    const size_t sealed = e->len - kTransportHeaderSize;
    e->ok = Open(body, kp.receive_key, e->counter, Bytes(body, sealed), Bytes());
    e->len = sealed - kTagLen;
  }
}

void DeviceCore::WriteAdapterLoop() {
  Job* jobs[kMaxWriteJobs];
  std::vector<std::span<uint8_t>> packets;
  const size_t max_write = std::max<size_t>(1, adapter_->BatchSize());
  const OrderedQueue::Work decrypt = [this](Job& job) { Decrypt(job); };
  for (;;) {
    const size_t n = write_queue_.PopDone(jobs, kMaxWriteJobs, decrypt);
    if (n == 0) return;
    packets.clear();
    const base::MonoTime now = clock_.Mono();
    {
      // The lock covers the lookups and ends before the adapter is written to, so a slow write
      // does not hold up changes to the table.
      auto lock = allowed_ips_.ReadLock();
      for (size_t i = 0; i < n; ++i) {
        Job& job = *jobs[i];
        Peer& peer = *job.peer;
        Keypair& kp = *job.keypair;
        if (!peer.Running()) continue;
        size_t authentic = 0;
        bool data = false;
        uint64_t bytes = 0;
        for (size_t k = 0; k < job.count; ++k) {
          Element* e = job.elems[k];
          // Authentication comes first: a datagram that fails it must not move the replay window
          // or use up a counter.
          if (!e->ok || !kp.replay.Accept(e->counter)) continue;
          ++authentic;
          bytes += e->len + kMinTransportSize;
          if (e->len == 0) continue;  // a keepalive
          const uint8_t* src = nullptr;
          size_t src_len = 0;
          const size_t ip_len =
              InnerPacket(e->buf + kTransportHeaderSize, e->len, &src, &src_len);
          // A packet whose source is not routed to this very peer is dropped, but it still counts
          // as authentic for the endpoint and the timers below.
          if (ip_len == 0 || allowed_ips_.Lookup(src, src_len) != &peer) continue;
          data = true;
          // The span starts at the transport header, and Write is told to skip that many bytes,
          // which leaves room in front of the IP packet.
          packets.emplace_back(e->buf, kTransportHeaderSize + ip_len);
        }
        if (authentic == 0) continue;
        if (peer.ReceivedWith(&kp)) peer.HandshakeCompleted();
        if (!peer.IsEndpoint(job.endpoint.get())) peer.SetEndpoint(job.endpoint);
        peer.rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
        peer.timers.AnyAuthenticatedPacketReceived();
        peer.timers.AnyAuthenticatedPacketTraversal();
        if (data) peer.timers.DataReceived();
        // An initiator renews a session shortly before it would be refused.
        if (kp.initiator && now - kp.created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout &&
            !peer.sent_lastminute_handshake.exchange(true)) {
          QueueInitiation(job.peer, false);
        }
      }
    }
    for (size_t off = 0; off < packets.size(); off += max_write) {
      auto chunk = std::span(packets).subspan(off, std::min(max_write, packets.size() - off));
      // A failed write drops the remaining chunks of this round; their elements are still released
      // below.
      if (auto r = adapter_->Write(chunk, kTransportHeaderSize); !r) {
        if (!base::Is(r.error(), ErrAdapterClosed)) Errorf("writing to the adapter: {}", r.error());
        break;
      }
    }
    // Releasing waits until here because packets points into the elements' buffers.
    for (size_t i = 0; i < n; ++i) {
      inbound_pool_.Release(jobs[i]->elems.data(), jobs[i]->count);
      jobs_.Drop(jobs[i]);
    }
  }
}

}  // namespace tarn::wireguard
