// The coalescer: groups the packets of one write to the adapter into as few packets as the
// system will take apart again, by the rules the system's own receive offload follows.
// Consecutive TCP segments of one flow join the first one's group while they come in order,
// carry the same ACK number, window, options and flags, are no longer than the first, have
// valid checksums and keep the whole within 64 KiB; a shorter segment, or one with PSH or FIN,
// joins as the last; SYN, RST, URG and CWR never join. Anything else passes alone, and each
// flow keeps its order. One coalescer is reused from write to write by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/wireguard/offload_header.h"

namespace tarn::wireguard {

class SegmentCoalescer {
 public:
  // One packet to write: `count` packets from `head` on, or just the head when count is 1.
  struct Unit {
    size_t head = 0;
    size_t count = 1;
    OffloadHeader header;  // all zero for a packet written as it is
  };

  // Plans the packets, each starting `offset` bytes into its buffer, in order. The headers of
  // a packet that heads a group are rewritten in place to describe the whole group.
  void Plan(std::span<const std::span<uint8_t>> packets, size_t offset);
  const std::vector<Unit>& Units() const { return units_; }
  // The bytes of a unit in order: its head whole (from the offset), then each later member's
  // payload. Valid until the next Plan.
  void Parts(const Unit& unit, std::vector<std::span<const uint8_t>>& out) const;

 private:
  // The fields of a TCP segment that decide whether it joins a group.
  struct Segment {
    size_t index = 0;
    bool ipv4 = false;
    size_t tcp_at = 0;
    size_t tcp_len = 0;
    size_t payload_len = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;
  };
  // A group that may still take members.
  struct Group {
    size_t unit = 0;
    Segment head;
    size_t last = 0;          // the last member's packet index
    uint16_t last_id = 0;     // IPv4: the last member's identification
    uint32_t next_seq = 0;
    size_t ip_len = 0;        // of the whole group so far
    uint8_t end_flags = 0;    // PSH and FIN of the last member
  };

  bool CanJoin(const Group& g, const Segment& s) const;
  void Finish(Group& g);

  std::span<const std::span<uint8_t>> packets_;
  size_t offset_ = 0;
  std::vector<Unit> units_;
  // Per packet: the next member of its group (or kEnd), and where its payload begins and ends.
  std::vector<uint32_t> next_;
  std::vector<uint32_t> payload_at_;
  std::vector<uint32_t> payload_end_;
  std::vector<Group> open_;
};

}  // namespace tarn::wireguard
