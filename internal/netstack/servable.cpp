/*
 * Sorts a packet by its version nibble, then follows the headers inward: IP header, an IPv6
 * fragment header if one comes first, transport header. The transport check gets a view cut to the
 * length the IP header declares, so bytes after the datagram do not count. No state is kept
 * between packets.
 */
#include "internal/netstack/servable.h"

#include <cstddef>
#include <cstdint>

#include "internal/netstack/byte_order.h"
#include "internal/netstack/ipv4.h"

namespace tarn::netstack {
namespace {

constexpr uint8_t kProtoICMPv6 = 58;
constexpr uint8_t kIPv6Fragment = 44;
constexpr size_t kIPv6HeaderLen = 40;
constexpr size_t kFragmentHeaderLen = 8;

// Whether a transport header of the protocol fits into `segment`, the transport part of a
// whole datagram or, when `whole` is false, of its first fragment (whose UDP length speaks
// of the whole datagram and cannot be checked here).
bool HeaderFits(uint8_t protocol, base::ByteView segment, bool whole) {
  switch (protocol) {
    case kProtoTCP: {
      if (segment.size() < 20) return false;
      // The upper nibble counts 32-bit words: 0x50 gives 5 * 4 = 20 bytes, the minimum, and 0xf0
      // gives 60.
      const size_t data_offset = size_t(segment[12] >> 4) * 4;
      return data_offset >= 20 && data_offset <= segment.size();
    }
    case kProtoUDP: {
      if (segment.size() < 8) return false;
      const size_t length = Get16(segment, 4);
      return !whole || (length >= 8 && length <= segment.size());
    }
    case kProtoICMP:
    case kProtoICMPv6:
      return segment.size() >= 8;
    default:
      return false;
  }
}

bool ServableIPv4(base::ByteView packet) {
  auto ip = ParseIPv4(packet);
  if (!ip) return false;
  const uint8_t p = ip->protocol;
  if (p != kProtoTCP && p != kProtoUDP && p != kProtoICMP) return false;
  if (ip->fragment_offset != 0) return true;
  const base::ByteView segment =
      packet.subspan(ip->header_len, ip->total_len - ip->header_len);
  return HeaderFits(p, segment, !ip->more_fragments);
}

bool ServableIPv6(base::ByteView packet) {
  if (packet.size() < kIPv6HeaderLen) return false;
  const size_t payload_len = Get16(packet, 4);
  if (payload_len == 0 || kIPv6HeaderLen + payload_len > packet.size()) return false;
  base::ByteView payload = packet.subspan(kIPv6HeaderLen, payload_len);
  uint8_t next = packet[6];
  bool whole = true;
  if (next == kIPv6Fragment) {
    if (payload.size() < kFragmentHeaderLen) return false;
    next = payload[0];
    // The upper 13 bits hold the offset, the lowest bit says that more follows: 0x0001 is a first
    // fragment, 0x05a9 a later one at byte 1448.
    const bool later = (Get16(payload, 2) & 0xfff8) != 0;
    whole = (payload[3] & 0x01) == 0;
    payload = payload.subspan(kFragmentHeaderLen);
    if (later) return next == kProtoTCP || next == kProtoUDP || next == kProtoICMPv6;
  }
  // HeaderFits accepts ICMP for IPv4's sake, so it is ruled out here. Other extension headers
  // reach its default case and are refused.
  return next != kProtoICMP && HeaderFits(next, payload, whole);
}

}  // namespace

bool Servable(base::ByteView packet) {
  if (packet.empty()) return false;
  switch (packet[0] >> 4) {
    case 4:
      return ServableIPv4(packet);
    case 6:
      return ServableIPv6(packet);
    default:
      return false;
  }
}

}  // namespace tarn::netstack
