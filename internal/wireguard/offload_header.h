// What travels beside a packet between the device and an adapter that leaves work to the
// system: whether the packet's transport checksum is still to be completed, and whether it is
// a TCP super-packet that stands for several segments of one size (the system's segmentation
// offload, read from the adapter or handed to it). A plain value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::wireguard {

// The largest super-packet: the IP length fields are 16 bits.
inline constexpr size_t kMaxSuperPacket = 65535;

struct OffloadHeader {
  enum class Segmentation : uint8_t { kNone, kTcp4, kTcp6 };

  // The transport checksum holds only the pseudo-header's share (folded, not inverted); the
  // sum over the bytes from checksum_start on is still to be added.
  bool needs_checksum = false;
  uint16_t checksum_start = 0;   // where the transport header begins
  uint16_t checksum_offset = 0;  // where the checksum field is, from checksum_start
  Segmentation segmentation = Segmentation::kNone;
  uint16_t segment_size = 0;  // payload bytes of every segment but the last
  uint16_t header_len = 0;    // IP and TCP header bytes in front of the payload
};

}  // namespace tarn::wireguard
