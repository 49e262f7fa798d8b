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

// Copies a packet into an adapter's read buffer from `offset` on, cut to the room there;
// returns the length copied.
size_t CopyPacket(base::ByteView packet, std::span<uint8_t> buf, size_t offset);

}  // namespace tarn::netstack
