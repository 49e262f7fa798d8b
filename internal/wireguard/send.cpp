// The outbound path: packets read from the adapter are routed to their peer by allowed IPs,
// staged on it, encrypted by the crypto workers and sent in order by the sender task.
#include <cstring>
#include <thread>

#include "internal/wireguard/constants.h"
#include "internal/wireguard/device_core.h"

namespace tarn::wireguard {
namespace {

constexpr size_t kMaxReadBatch = 128;
constexpr size_t kMaxSendJobs = 64;

// The destination address of an IP packet: (pointer, 4 or 16), or (null, 0).
std::pair<const uint8_t*, size_t> Destination(const uint8_t* p, size_t n) {
  // Anything too short for its version's fixed header has no destination; the reading loop then
  // leaves it unrouted.
  if (n >= 20 && (p[0] >> 4) == 4) return {p + 16, 4};
  if (n >= 40 && (p[0] >> 4) == 6) return {p + 24, 16};
  return {nullptr, 0};
}

}  // namespace

// Reads packets a transport header's length into the buffers, so that Encrypt can write the header
// in front and seal in place. The first `have` entries of elems belong to this loop; those staged
// on a peer become null, and the rest are kept for the next read.
void DeviceCore::ReadAdapterLoop() {
  const size_t batch = std::clamp<size_t>(adapter_->BatchSize(), 1, kMaxReadBatch);
  std::vector<Element*> elems(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch);
  std::vector<Peer*> owners(batch);
  std::vector<std::pair<std::shared_ptr<Peer>, std::vector<Element*>>> groups;
  size_t have = 0;
  for (;;) {
    if (have < batch) {
      size_t got = outbound_pool_.Acquire(elems.data() + have, batch - have);
      // With elements left over the loop goes on, even if the pool gives no more.
      if (got == 0 && have == 0) return;  // closed
      have += got;
    }
    for (size_t i = 0; i < have; ++i) bufs[i] = {elems[i]->buf, kElementBufferSize};
    auto read = adapter_->Read(std::span(bufs.data(), have), std::span(sizes.data(), have),
                               kTransportHeaderSize);
    if (!read) {
      if (base::Is(read.error(), ErrAdapterClosed)) break;
      Errorf("reading from the adapter: {}", read.error());
      // Keeps a lasting read error from becoming a busy loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const size_t n = std::min(*read, have);
    groups.clear();
    {
      auto lock = allowed_ips_.ReadLock();
      for (size_t i = 0; i < n; ++i) {
        // The cap leaves room behind the packet, where Encrypt puts the padding and the tag.
        elems[i]->len = std::min(sizes[i], kElementBufferSize - kTransportHeaderSize - 32);
        auto [dst, len] = Destination(elems[i]->buf + kTransportHeaderSize, elems[i]->len);
        owners[i] = dst != nullptr ? allowed_ips_.Lookup(dst, len) : nullptr;
      }
      // Each peer gets its packets in read order; one peer is the usual case.
      for (size_t i = 0; i < n; ++i) {
        Peer* owner = owners[i];
        if (owner == nullptr) continue;
        // Lookup gives a plain pointer, so a shared reference is taken while the lock is held. It
        // keeps the peer alive for the staging, which happens after the lock is released.
        auto& g = groups.emplace_back(owner->shared_from_this(), std::vector<Element*>());
        for (size_t j = i; j < n; ++j) {
          if (owners[j] == owner) {
            g.second.push_back(elems[j]);
            // Clearing the owner marks the packet as taken. For owners A, B, A the first pass
            // collects packets 0 and 2 for A, the second packet 1 for B, and the third finds
            // nothing.
            owners[j] = nullptr;
            elems[j] = nullptr;
          }
        }
      }
    }
    for (auto& [peer, list] : groups) peer->StagePackets(list.data(), list.size());
    // Elements not handed on (no route, or not filled) are read into again.
    size_t kept = 0;
    for (size_t i = 0; i < have; ++i) {
      if (elems[i] != nullptr) elems[kept++] = elems[i];
    }
    have = kept;
  }
  outbound_pool_.Release(elems.data(), have);
}

// Splits the elements into jobs of at most kMaxJobElements and queues them in order; with n = 0
// nothing is queued. Each element's counter must be set before the call, because Encrypt reads it.
// The pointers are copied, so the caller's array is free again on return.
void DeviceCore::QueueOutbound(const std::shared_ptr<Peer>& peer,
                               const std::shared_ptr<Keypair>& keypair, Element* const* elems,
                               size_t n) {
  // Read once so that all jobs of the call pad alike; a negative value counts as 0.
  const size_t mtu = size_t(std::max(mtu_.load(std::memory_order_relaxed), 0));
  for (size_t off = 0; off < n; off += kMaxJobElements) {
    Job* job = jobs_.Get(2);
    job->kind = Job::Kind::kEncrypt;
    job->peer = peer;
    job->keypair = keypair;
    job->mtu = mtu;
    job->count = std::min(kMaxJobElements, n - off);
    std::copy_n(elems + off, job->count, job->elems.begin());
    // The job must be complete by now, since a worker may start on it at once.
    Dispatch(send_queue_, job);
  }
}

void DeviceCore::Encrypt(Job& job) {
  const Keypair& kp = *job.keypair;
  for (size_t i = 0; i < job.count; ++i) {
    Element* e = job.elems[i];
    const size_t len = e->len;
    // The mask works only for a power of two. With a multiple of 16, a length of 100 becomes 112.
    size_t padded = (len + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
    // Padding stops at the MTU but never cuts the packet: at an MTU of 105 a length of 100 is
    // padded to 105, while 1500 bytes at an MTU of 1420 stay 1500. The subtraction below therefore
    // cannot wrap.
    if (padded > job.mtu) padded = std::max(len, job.mtu);
    uint8_t* plain = e->buf + kTransportHeaderSize;
    std::memset(plain + len, 0, padded - len);
    StoreLE32(e->buf, kMessageTransport);
    StoreLE32(e->buf + kTransportReceiverOffset, kp.remote_index);
    StoreLE64(e->buf + kTransportCounterOffset, e->counter);
    // Seals in place, with the tag behind the padded text. The counter here must equal the one in
    // the header, from which the other side takes it to open the message.
    Seal(plain, kp.send_key, e->counter, Bytes(plain, padded), Bytes());
    e->len = kTransportHeaderSize + padded + kTagLen;
  }
}

// Joins neighbouring jobs of one peer into a run and sends it in chunks of the transport's batch
// size. Only neighbours are joined, so jobs for peers A, A, B, A make three runs and the queue's
// order holds.
void DeviceCore::SendLoop() {
  Job* jobs[kMaxSendJobs];
  std::vector<std::span<const uint8_t>> datagrams;
  const size_t max_send = std::max<size_t>(1, transport_->BatchSize());
  const OrderedQueue::Work encrypt = [this](Job& job) { Encrypt(job); };
  for (;;) {
    const size_t n = send_queue_.PopDone(jobs, kMaxSendJobs, encrypt);
    if (n == 0) return;
    for (size_t i = 0; i < n;) {
      // The reference stays good because the jobs, which hold the peer, are dropped only at the
      // end of the run.
      Peer& peer = *jobs[i]->peer;
      size_t j = i;
      datagrams.clear();
      bool data = false;
      uint64_t bytes = 0;
      for (; j < n && jobs[j]->peer.get() == &peer; ++j) {
        for (size_t k = 0; k < jobs[j]->count; ++k) {
          Element* e = jobs[j]->elems[k];
          datagrams.emplace_back(e->buf, e->len);
          bytes += e->len;
          // A datagram of the minimum size is a keepalive and does not count as data for the
          // timers.
          data |= e->len > kMinTransportSize;
        }
      }
      // Without a running peer or an endpoint the run is dropped, but its elements and jobs are
      // still released below.
      EndpointPtr endpoint = peer.Running() ? peer.Endpoint() : nullptr;
      if (endpoint) {
        bool sent = true;
        for (size_t off = 0; off < datagrams.size(); off += max_send) {
          auto chunk = std::span(datagrams).subspan(off, std::min(max_send, datagrams.size() - off));
          if (auto r = transport_->Send(chunk, endpoint); !r) {
            Verbose("{}: sending data: {}", peer.Name(), r.error());
            // One failed chunk ends the run. Neither the byte count nor the timers are updated
            // then, even if earlier chunks went out.
            sent = false;
            break;
          }
        }
        if (sent) {
          peer.tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
          peer.timers.AnyAuthenticatedPacketTraversal();
          peer.timers.AnyAuthenticatedPacketSent();
          if (data) peer.timers.DataSent();
        }
      }
      // Also moves i on to the next run. The elements are released only now, because datagrams
      // points into their buffers.
      for (; i < j; ++i) {
        outbound_pool_.Release(jobs[i]->elems.data(), jobs[i]->count);
        jobs_.Drop(jobs[i]);
      }
    }
  }
}

}  // namespace tarn::wireguard
