/*
 * Recycles packet elements and jobs, and delivers jobs to one consumer in push order even when
 * several threads finish them out of order. A job's claimed flag settles who works on it and its
 * done flag publishes the result, so the work itself runs without the queue's lock. Closing the
 * element pool refuses even free elements, whereas a closed ordered queue still delivers what it
 * holds.
 */
#include "internal/wireguard/queueing.h"

#include "internal/wireguard/noise.h"
#include "internal/wireguard/peer.h"

namespace tarn::wireguard {

ElementPool::ElementPool(size_t count) : elements_(count) {
  arena_size_ = count * kElementBufferSize;
  arena_ = ReserveBufferSpace(arena_size_);
  free_.reserve(count);
  // The free list is a stack filled backwards: with count 3 it holds 2, 1, 0, and Acquire pops 0.
  // The latest returned goes out first, so light traffic keeps touching the same few buffers.
  for (size_t i = 0; i < count; ++i) {
    elements_[i].buf = arena_ + i * kElementBufferSize;
    free_.push_back(&elements_[count - 1 - i]);
  }
}

ElementPool::~ElementPool() { ReleaseBufferSpace(arena_, arena_size_); }

size_t ElementPool::Acquire(Element** out, size_t want) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !free_.empty(); });
  if (closed_) return 0;
  size_t n = 0;
  while (n < want && !free_.empty()) {
    Element* e = free_.back();
    free_.pop_back();
    e->len = 0;
    e->ok = false;
    out[n++] = e;
  }
  return n;
}

Element* ElementPool::TryAcquire() {
  std::lock_guard lock(mu_);
  if (closed_ || free_.empty()) return nullptr;
  Element* e = free_.back();
  free_.pop_back();
  e->len = 0;
  e->ok = false;
  return e;
}

void ElementPool::Release(Element* e) { Release(&e, 1); }

void ElementPool::Release(Element* const* e, size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < n; ++i) free_.push_back(e[i]);
  }
  cv_.notify_all();
}

size_t ElementPool::Free() {
  std::lock_guard lock(mu_);
  return free_.size();
}

void ElementPool::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void Job::Reset() {
  // kind, elems and holders keep their old values; count 0 marks the element pointers as stale.
  peer.reset();
  keypair.reset();
  endpoint.reset();
  count = 0;
  mtu = 0;
  done.store(false, std::memory_order_relaxed);
  claimed.store(false, std::memory_order_relaxed);
}

JobPool::~JobPool() {
  for (Job* j : free_) delete j;
}

Job* JobPool::Get(int holders) {
  Job* j = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      j = free_.back();
      free_.pop_back();
    }
  }
  if (j == nullptr) j = new Job();
  j->holders.store(holders, std::memory_order_relaxed);
  return j;
}

void JobPool::Drop(Job* job) {
  if (job->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  job->Reset();
  std::lock_guard lock(mu_);
  free_.push_back(job);
}

OrderedQueue::Taker OrderedQueue::Push(Job* job) {
  Taker taker;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(job);
    if (waiting_) {
      taker = Taker::kConsumer;
      // Cleared here and not left to the woken consumer, so a second Push before it runs does not
      // take it for idle again.
      waiting_ = false;
    } else {
      taker = OlderUnclaimedLocked() ? Taker::kWorker : Taker::kAnyone;
    }
  }
  if (taker == Taker::kConsumer) cv_.notify_one();
  return taker;
}

bool OrderedQueue::OlderUnclaimedLocked() {
  // The + 1 leaves out the newest job. With A claimed and B just pushed, the index moves from 0 to
  // 1 and the answer is false; with A unclaimed it is true.
  while (claimed_front_ + 1 < jobs_.size() &&
         jobs_[claimed_front_]->claimed.load(std::memory_order_acquire)) {
    ++claimed_front_;
  }
  return claimed_front_ + 1 < jobs_.size();
}

void OrderedQueue::NotifyDone(const Job* job) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    // The consumer waits for the oldest job only; the others it meets when it gets there.
    wake = waiting_ && !jobs_.empty() && jobs_.front() == job;
    if (wake) waiting_ = false;
  }
  if (wake) cv_.notify_one();
}

Job* OrderedQueue::ClaimOldestLocked() {
  while (claimed_front_ < jobs_.size()) {
    Job* job = jobs_[claimed_front_++];
    if (job->Claim()) return job;
  }
  return nullptr;
}

size_t OrderedQueue::PopDone(Job** out, size_t max, const Work& work) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty() && jobs_.front()->done.load(std::memory_order_acquire)) break;
    if (closed_ && jobs_.empty()) return 0;
    if (Job* job = ClaimOldestLocked()) {
      lock.unlock();
      work(*job);
      job->done.store(true, std::memory_order_release);
      lock.lock();
      continue;
    }
    // Every queued job is claimed by now. A worker sets done before NotifyDone takes mu_, so a job
    // finishing after the check above still finds waiting_ true and wakes this thread.
    waiting_ = true;
    cv_.wait(lock);
    waiting_ = false;
  }
  size_t n = 0;
  while (n < max && !jobs_.empty() && jobs_.front()->done.load(std::memory_order_acquire)) {
    out[n++] = jobs_.front();
    jobs_.pop_front();
    // The count runs from the front, so each pop shortens it; it is already 0 when workers claimed
    // jobs that no scan has passed.
    if (claimed_front_ > 0) --claimed_front_;
  }
  return n;
}

void OrderedQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace tarn::wireguard
