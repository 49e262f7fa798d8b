// The segment splitter: turns a packet the system handed over with an OffloadHeader into the
// packets it stands for, before they are sealed. A TCP super-packet becomes MTU-sized
// segments, each with its own IP length, IPv4 identification and header checksum, sequence
// number, flags (CWR on the first only, PSH and FIN on the last only) and TCP checksum; a
// single packet whose checksum was left undone gets it completed. A value over the caller's
// bytes, which must outlive it; safe to share between threads for reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/wireguard/offload_header.h"

namespace tarn::wireguard {

class SegmentSplitter {
 public:
  // Checks that the header and the packet agree; an error for one that cannot be split
  // (not TCP of the IP version named, headers cut short, no segment size).
  static base::Result<SegmentSplitter> Parse(const OffloadHeader& header,
                                             std::span<const uint8_t> packet);

  // How many packets this one stands for (1 without segmentation).
  size_t Count() const { return count_; }
  // The length of packet i.
  size_t SizeOf(size_t i) const;
  // Writes packet i into out, which holds at least SizeOf(i) bytes; returns its length.
  size_t Write(size_t i, std::span<uint8_t> out) const;

 private:
  SegmentSplitter() = default;
  size_t WriteWhole(std::span<uint8_t> out) const;

  OffloadHeader header_;
  std::span<const uint8_t> packet_;
  bool ipv4_ = false;
  size_t tcp_at_ = 0;       // where the TCP header begins
  size_t headers_len_ = 0;  // IP and TCP headers
  size_t payload_len_ = 0;
  size_t count_ = 1;
};

}  // namespace tarn::wireguard
