/*
 * Parse checks the header against the packet once and stores the offsets that everything else
 * uses. SizeOf and Write then compute any segment from its index alone, without changing the
 * splitter, so the segments can be written in any order. A packet without segmentation skips the
 * TCP checks and is copied whole, with its checksum completed if asked for.
 */
#include "internal/wireguard/segment_splitter.h"

#include <algorithm>
#include <cstring>

#include "internal/wireguard/packet_fields.h"

namespace tarn::wireguard {
namespace {

using namespace fields;

base::Error Refused(std::string_view why) {
  return base::Error(fmt::format("offload: cannot split the packet: {}", why));
}

// Completes a checksum the system left undone: the field holds the pseudo-header's share,
// the rest is the sum over everything from `start` on. A result of zero is written as its
// other form, all ones, which UDP requires and every other user of the sum accepts.
void CompleteChecksum(std::span<uint8_t> p, size_t start, size_t offset) {
  uint16_t sum = net::ChecksumFinish(net::ChecksumAdd(p.subspan(start)));
  net::Put16(p, start + offset, sum == 0 ? 0xffff : sum);
}

}  // namespace

base::Result<SegmentSplitter> SegmentSplitter::Parse(const OffloadHeader& header,
                                                     std::span<const uint8_t> packet) {
  SegmentSplitter s;
  s.header_ = header;
  s.packet_ = packet;
  // Checked even without segmentation, because WriteWhole writes the two checksum bytes at this
  // place.
  if (header.needs_checksum &&
      size_t(header.checksum_start) + header.checksum_offset + 2 > packet.size()) {
    return base::Fail(Refused("checksum field outside the packet"));
  }
  // The TCP fields stay at zero and the count at 1; SizeOf and Write test for this case before
  // using them.
  if (header.segmentation == OffloadHeader::Segmentation::kNone) return s;

  s.ipv4_ = header.segmentation == OffloadHeader::Segmentation::kTcp4;
  if (IPVersion(packet) != (s.ipv4_ ? 4u : 6u)) return base::Fail(Refused("wrong IP version"));
  if (s.ipv4_) {
    if (packet.size() < kIPv4MinHeader) return base::Fail(Refused("short IPv4 header"));
    // The header length counts 4-byte words, so options are allowed here and are repeated in each
    // segment.
    s.tcp_at_ = size_t(packet[0] & 0x0f) * 4;
    if (s.tcp_at_ < kIPv4MinHeader || packet[kIPv4Protocol] != kProtoTcp) {
      return base::Fail(Refused("not TCP over IPv4"));
    }
  } else {
    if (packet.size() < kIPv6Header) return base::Fail(Refused("short IPv6 header"));
    // Behind extension headers the system says where TCP begins.
    s.tcp_at_ = header.needs_checksum ? header.checksum_start : kIPv6Header;
    // At exactly 40 the fixed header itself must name TCP. Further on, the next-header field names
    // an extension header, so it is not compared.
    if (s.tcp_at_ < kIPv6Header ||
        (s.tcp_at_ == kIPv6Header && packet[kIPv6NextHeader] != kProtoTcp)) {
      return base::Fail(Refused("not TCP over IPv6"));
    }
  }
  if (header.needs_checksum &&
      (header.checksum_start != s.tcp_at_ || header.checksum_offset != kTcpChecksum)) {
    return base::Fail(Refused("checksum field is not TCP's"));
  }
  if (s.tcp_at_ + kTcpMinHeader > packet.size()) return base::Fail(Refused("short TCP header"));
  const size_t tcp_len = size_t(packet[s.tcp_at_ + kTcpDataOffset] >> 4) * 4;
  s.headers_len_ = s.tcp_at_ + tcp_len;
  if (tcp_len < kTcpMinHeader || s.headers_len_ > packet.size()) {
    return base::Fail(Refused("bad TCP header length"));
  }
  if (header.segment_size == 0) return base::Fail(Refused("no segment size"));
  s.payload_len_ = packet.size() - s.headers_len_;
  // Rounds up: 3400 payload bytes at 1400 each give 4799 / 1400 = 3 packets. A packet without
  // payload still counts as one. The zero test above guards this division.
  s.count_ = std::max<size_t>(1, (s.payload_len_ + header.segment_size - 1) / header.segment_size);
  return s;
}

size_t SegmentSplitter::SizeOf(size_t i) const {
  if (header_.segmentation == OffloadHeader::Segmentation::kNone) return packet_.size();
  const size_t seg = header_.segment_size;
  // With those numbers packet 2 gets min(1400, 3400 - 2800) = 600 payload bytes. The inner min
  // keeps the subtraction from wrapping when i is past the end.
  return headers_len_ + std::min(seg, payload_len_ - std::min(payload_len_, i * seg));
}

size_t SegmentSplitter::WriteWhole(std::span<uint8_t> out) const {
  std::memcpy(out.data(), packet_.data(), packet_.size());
  if (header_.needs_checksum) {
    CompleteChecksum(out.first(packet_.size()), header_.checksum_start, header_.checksum_offset);
  }
  return packet_.size();
}

// Needs i below Count(), and an out that does not overlap the source packet, which stays unchanged
// for the other segments.
size_t SegmentSplitter::Write(size_t i, std::span<uint8_t> out) const {
  if (header_.segmentation == OffloadHeader::Segmentation::kNone) return WriteWhole(out);
  const size_t seg = header_.segment_size;
  const size_t len = SizeOf(i);
  const size_t payload = len - headers_len_;
  std::span<uint8_t> p = out.first(len);
  std::memcpy(p.data(), packet_.data(), headers_len_);
  std::memcpy(p.data() + headers_len_, packet_.data() + headers_len_ + i * seg, payload);

  if (ipv4_) {
    // Length and identification change before the header checksum is refreshed, since it covers
    // both. The identification wraps at 16 bits.
    net::Put16(p, kIPv4TotalLength, uint16_t(len));
    net::Put16(p, kIPv4Id, uint16_t(net::Get16(p, kIPv4Id) + i));
    RefreshIPv4Checksum(p, tcp_at_);
  } else {
    // Extension headers count as payload in IPv6, so only the fixed header is taken off.
    net::Put16(p, kIPv6PayloadLength, uint16_t(len - kIPv6Header));
  }
  std::span<uint8_t> tcp = p.subspan(tcp_at_);
  // Segment i begins i * seg bytes into the stream; the sum wraps modulo 2^32 as TCP expects.
  net::Put32(tcp, kTcpSeqNumber, uint32_t(net::Get32(tcp, kTcpSeqNumber) + i * seg));
  if (i != 0) tcp[kTcpFlags] &= uint8_t(~kTcpCwr);
  if (i + 1 != count_) tcp[kTcpFlags] &= uint8_t(~(kTcpFin | kTcpPsh));
  // The field lies inside the summed bytes, so the copied value must be cleared first or it would
  // be counted in. The sum comes after all other TCP changes for the same reason.
  net::Put16(tcp, kTcpChecksum, 0);
  net::Put16(tcp, kTcpChecksum,
             net::ChecksumFinish(net::ChecksumAdd(tcp, TransportPseudoSum(p, kProtoTcp, tcp.size()))));
  return len;
}

}  // namespace tarn::wireguard
