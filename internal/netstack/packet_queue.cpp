/*
 * Hands whole packets from producers to consumers through one deque guarded by one mutex. Pushes
 * append at the back and wake a reader, pops take from the front and wake writers, and closing
 * sets a flag that the waits test too. Notifications are sent after the lock's scope ends, so a
 * woken thread need not block on the mutex straight away. ReadPackets builds on PopSome and copies
 * outside the lock.
 */
#include "internal/netstack/packet_queue.h"

#include <algorithm>
#include <cstring>

namespace tarn::netstack {

bool PacketQueue::TryPush(base::Bytes packet) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || packets_.size() >= capacity_) return false;
    packets_.push_back(std::move(packet));
  }
  readable_.notify_one();
  return true;
}

bool PacketQueue::Push(base::Bytes packet) {
  {
    std::unique_lock lock(mu_);
    writable_.wait(lock, [&] { return closed_ || packets_.size() < capacity_; });
    if (closed_) return false;
    packets_.push_back(std::move(packet));
  }
  readable_.notify_one();
  return true;
}

std::optional<base::Bytes> PacketQueue::TryPop() {
  std::optional<base::Bytes> out;
  {
    std::lock_guard lock(mu_);
    if (closed_ || packets_.empty()) return out;
    out = std::move(packets_.front());
    packets_.pop_front();
  }
  writable_.notify_one();
  return out;
}

std::optional<base::Bytes> PacketQueue::Pop() {
  std::optional<base::Bytes> out;
  {
    std::unique_lock lock(mu_);
    readable_.wait(lock, [&] { return closed_ || !packets_.empty(); });
    // Close has emptied the deque by now, so front() must not be reached.
    if (closed_) return out;
    out = std::move(packets_.front());
    packets_.pop_front();
  }
  writable_.notify_one();
  return out;
}

bool PacketQueue::PopSome(std::vector<base::Bytes>& out, size_t max) {
  out.clear();
  {
    std::unique_lock lock(mu_);
    readable_.wait(lock, [&] { return closed_ || !packets_.empty(); });
    if (closed_) return false;
    while (out.size() < max && !packets_.empty()) {
      out.push_back(std::move(packets_.front()));
      packets_.pop_front();
    }
  }
  // One take can free several slots, so all waiting writers are woken, not just one.
  writable_.notify_all();
  return true;
}

void PacketQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    packets_.clear();
  }
  readable_.notify_all();
  writable_.notify_all();
}

bool PacketQueue::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t PacketQueue::Size() {
  std::lock_guard lock(mu_);
  return packets_.size();
}

size_t ReadPackets(PacketQueue& queue, std::vector<base::Bytes>& scratch,
                   std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                   size_t offset) {
  const size_t want = std::min(bufs.size(), sizes.size());
  // A zero want must return first: PopSome would wait for a packet and then take none.
  if (want == 0 || !queue.PopSome(scratch, want)) return 0;
  for (size_t i = 0; i < scratch.size(); ++i) {
    const std::span<uint8_t> buf = bufs[i];
    // With offset 16, a 100-byte buffer and a 90-byte packet, n is min(84, 90) = 84. The size test
    // keeps the subtraction from wrapping.
    const size_t n = buf.size() > offset ? std::min(buf.size() - offset, scratch[i].size()) : 0;
    if (n > 0) std::memcpy(buf.data() + offset, scratch[i].data(), n);
    sizes[i] = n;
  }
  return scratch.size();
}

}  // namespace tarn::netstack
