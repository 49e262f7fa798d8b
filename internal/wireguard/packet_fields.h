// Where the fields that segmentation and coalescing touch sit in IPv4, IPv6 and TCP headers,
// and the two header rewrites they share. Plain constants and functions on caller-owned
// bytes; the caller checks the lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/net/byte_order.h"
#include "internal/net/checksum.h"

namespace tarn::wireguard::fields {

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;

inline constexpr size_t kIPv4MinHeader = 20;
inline constexpr size_t kIPv4TotalLength = 2;
inline constexpr size_t kIPv4Id = 4;
inline constexpr size_t kIPv4Fragment = 6;  // flags and fragment offset
inline constexpr uint16_t kIPv4DontFragment = 0x4000;
inline constexpr uint16_t kIPv4MoreFragments = 0x2000;
inline constexpr uint16_t kIPv4OffsetMask = 0x1fff;
inline constexpr size_t kIPv4Ttl = 8;
inline constexpr size_t kIPv4Protocol = 9;
inline constexpr size_t kIPv4Checksum = 10;
inline constexpr size_t kIPv4Src = 12;
inline constexpr size_t kIPv4Dst = 16;

inline constexpr size_t kIPv6Header = 40;
inline constexpr size_t kIPv6PayloadLength = 4;
inline constexpr size_t kIPv6NextHeader = 6;
inline constexpr size_t kIPv6HopLimit = 7;
inline constexpr size_t kIPv6Src = 8;
inline constexpr size_t kIPv6Dst = 24;

inline constexpr size_t kTcpMinHeader = 20;
inline constexpr size_t kTcpSeqNumber = 4;
inline constexpr size_t kTcpAckNumber = 8;
inline constexpr size_t kTcpDataOffset = 12;
inline constexpr size_t kTcpFlags = 13;
inline constexpr size_t kTcpWindow = 14;
inline constexpr size_t kTcpChecksum = 16;
inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;
inline constexpr uint8_t kTcpUrg = 0x20;
inline constexpr uint8_t kTcpCwr = 0x80;

inline size_t IPVersion(std::span<const uint8_t> p) { return p.empty() ? 0 : p[0] >> 4; }

// Recomputes the IPv4 header checksum of a header of `header_len` bytes.
inline void RefreshIPv4Checksum(std::span<uint8_t> ip, size_t header_len) {
  net::Put16(ip, kIPv4Checksum, 0);
  net::Put16(ip, kIPv4Checksum, net::ChecksumFinish(net::ChecksumAdd(ip.first(header_len))));
}

// The pseudo-header's share of the transport checksum of an IP packet whose transport header
// is `length` bytes long (with its payload), for the packet's own addresses.
inline uint32_t TransportPseudoSum(std::span<const uint8_t> ip, uint8_t protocol, size_t length) {
  if (IPVersion(ip) == 4) {
    return net::PseudoHeaderSum(ip.subspan(kIPv4Src, 4), ip.subspan(kIPv4Dst, 4), protocol,
                                length);
  }
  return net::PseudoHeaderSum(ip.subspan(kIPv6Src, 16), ip.subspan(kIPv6Dst, 16), protocol,
                              length);
}

}  // namespace tarn::wireguard::fields
