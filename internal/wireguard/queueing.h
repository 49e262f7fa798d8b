// The device's moving parts: packet elements in preallocated buffers, jobs (a run of
// elements for one peer and one session, encrypted or decrypted together by a crypto
// worker), the shared work queue the workers take jobs from, the ordered queues that hand
// finished jobs to the sender and to the adapter writer in the order they were made, and the
// handshake task's queue. A job is done by whoever claims it first: a crypto worker, or the
// ordered queue's consumer while it would otherwise wait, so a lone job costs no hand-off to
// a worker. All classes are thread-safe unless a member says otherwise.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/wireguard/closable_queue.h"
#include "internal/wireguard/messages.h"
#include "internal/wireguard/transport.h"

namespace tarn::wireguard {

class Peer;
struct Keypair;

// Room for the transport header, the largest packet, its padding and its tag.
inline constexpr size_t kElementBufferSize = 69632;

struct Element {
  uint8_t* buf = nullptr;
  // Outbound: the plaintext's length (it starts at kTransportHeaderSize), then the
  // datagram's. Inbound: the datagram's, then the plaintext's.
  size_t len = 0;
  uint64_t counter = 0;
  bool ok = false;
};

// A fixed set of elements whose buffers are reserved once and touched only as packets fill
// them, so idle capacity costs address space, not memory.
class ElementPool {
 public:
  explicit ElementPool(size_t count);
  ~ElementPool();
  ElementPool(const ElementPool&) = delete;
  ElementPool& operator=(const ElementPool&) = delete;

  // Takes up to `want` elements, waiting for at least one; none once the pool is closed.
  size_t Acquire(Element** out, size_t want);
  // One element without waiting; null when none is free.
  Element* TryAcquire();
  void Release(Element* e);
  void Release(Element* const* e, size_t n);
  size_t Free();
  // Wakes and fails every waiting Acquire, now and later.
  void Close();

 private:
  uint8_t* arena_ = nullptr;
  size_t arena_size_ = 0;
  std::vector<Element> elements_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Element*> free_;
  bool closed_ = false;
};

// One TCP super-packet cut into segments fits one job.
inline constexpr size_t kMaxJobElements = 64;

struct Job {
  enum class Kind { kEncrypt, kDecrypt };
  Kind kind = Kind::kEncrypt;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  // Inbound: where the datagrams came from.
  EndpointPtr endpoint;
  std::array<Element*, kMaxJobElements> elems{};
  size_t count = 0;
  // Encryption pads plaintext up to this many bytes.
  size_t mtu = 0;
  std::atomic<bool> done{false};
  // Set by the one thread that does the job.
  std::atomic<bool> claimed{false};
  // The queues that still hold the job; the last to let go returns it to the pool.
  std::atomic<int> holders{0};

  // Whether the caller is the one to do the job.
  bool Claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
  void Reset();
};

// Recycles Job objects; allocates only when every job is in flight.
class JobPool {
 public:
  ~JobPool();
  // A job with `holders` queues to hold it.
  Job* Get(int holders);
  // One holder lets go of the job; the last returns it.
  void Drop(Job* job);

 private:
  std::mutex mu_;
  std::vector<Job*> free_;
};

// Jobs waiting for a crypto worker; once closed, the workers still finish what waits.
using WorkQueue = ClosableQueue<Job*>;

// Jobs in the order they were made; the one consumer takes them as they finish, and does
// unclaimed ones itself while the oldest is not done.
class OrderedQueue {
 public:
  using Work = std::function<void(Job&)>;
  // Who is to do a job just added.
  enum class Taker {
    kConsumer,  // the consumer was idle and has been woken for it
    kAnyone,    // the busy consumer gets to it soon, unless an awake worker does first
    kWorker,    // others wait unclaimed too: a worker should be woken
  };

  Taker Push(Job* job);
  // Called by a worker after it set job->done.
  void NotifyDone(const Job* job);
  // Waits until the oldest job is done and takes it with the finished jobs right behind it,
  // at most `max`; 0 once closed and empty. While the oldest is not done it claims the
  // oldest unclaimed job and does it with `work`.
  size_t PopDone(Job** out, size_t max, const Work& work);
  void Close();

 private:
  // The oldest job no one has claimed, now claimed by the caller; null when none.
  Job* ClaimOldestLocked();
  // Whether a job other than the newest waits unclaimed.
  bool OlderUnclaimedLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  // The first claimed_front_ jobs are known to be claimed.
  size_t claimed_front_ = 0;
  bool waiting_ = false;
  bool closed_ = false;
};

// Work for the handshake task: a received handshake message, or an initiation to send.
struct HandshakeWork {
  enum class Kind { kMessage, kInitiate, kRetryInitiate };
  Kind kind = Kind::kMessage;
  std::array<uint8_t, sizeof(MessageInitiation)> msg{};
  size_t len = 0;
  EndpointPtr endpoint;
  std::weak_ptr<Peer> peer;
};

// Received handshake messages (at most kHandshakeQueueSize wait; more are dropped) and,
// urgently ahead of them, the initiations our peers ask for. Closed with discard: a closing
// device handles no handshake any more.
using HandshakeQueue = ClosableQueue<HandshakeWork>;

// Address space for `bytes` of buffers that costs memory only where it is touched; throws
// std::bad_alloc when there is none. Platform code (queueing_linux.cpp).
uint8_t* ReserveBufferSpace(size_t bytes);
void ReleaseBufferSpace(uint8_t* space, size_t bytes);

}  // namespace tarn::wireguard
