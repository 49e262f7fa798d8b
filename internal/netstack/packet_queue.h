// A bounded queue of whole packets between the stack and an adapter (the link endpoint). The
// producing side either drops when the queue is full (TryPush, for the stack, which must never
// wait) or waits for room (Push); the consuming side takes packets with or without waiting.
// Safe from any thread; Close wakes every waiter.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/encoding.h"

namespace tarn::netstack {

class PacketQueue {
 public:
  explicit PacketQueue(size_t capacity) : capacity_(capacity) {}

  // Adds the packet unless the queue is full or closed; false when it was dropped.
  bool TryPush(base::Bytes packet);
  // Adds the packet, waiting for room; false once the queue is closed.
  bool Push(base::Bytes packet);
  // The oldest packet, if any, without waiting.
  std::optional<base::Bytes> TryPop();
  // The oldest packet, waiting for one; nothing once the queue is closed.
  std::optional<base::Bytes> Pop();
  // Waits for a packet, then replaces `out` with the oldest packets, at most `max`, in one
  // take of the lock; false (and `out` empty) once the queue is closed.
  bool PopSome(std::vector<base::Bytes>& out, size_t max);
  // Ends every wait; later pushes fail and pops return nothing.
  void Close();
  bool Closed();
  size_t Size();
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable readable_, writable_;
  std::deque<base::Bytes> packets_;
  bool closed_ = false;
};

// An adapter's Read from the queue: waits for a packet, then copies the oldest ones (one per
// buffer, at most as many as both spans hold) into the buffers from `offset` on, each cut to
// the room there, their lengths into `sizes`. Returns the count, 0 once the queue is closed or
// when there are no buffers. `scratch` carries the packets out of the queue's lock; it is the
// reader's, kept from call to call.
size_t ReadPackets(PacketQueue& queue, std::vector<base::Bytes>& scratch,
                   std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                   size_t offset);

}  // namespace tarn::netstack
