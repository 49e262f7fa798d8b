/*
 * Plan walks the packets once, keeping a list of open groups, and gives each packet either a unit
 * of its own or a place in an open group. CanJoin decides about a place, and Finish rewrites the
 * head's headers once a group can take no more. Members are not copied: they are chained by index,
 * and Parts later follows the chain to list the head and the members' payloads. The planned
 * packets, and the array of spans naming them, must therefore stay alive and unchanged until the
 * units are written.
 */
#include "internal/wireguard/segment_coalescer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/wireguard/packet_fields.h"

namespace tarn::wireguard {
namespace {

using namespace fields;

constexpr uint32_t kEnd = ~uint32_t(0);
// Flags a segment must not carry to head or join a group.
constexpr uint8_t kNeverJoin = kTcpSyn | kTcpRst | kTcpUrg;
// Flags that end a group with the segment that carries them.
constexpr uint8_t kEndsGroup = kTcpPsh | kTcpFin;

// The TCP segment in p when it is one a group can take: IPv4 without options or fragments,
// or IPv6 without extension headers, with a payload. Lengths come from the IP header.
std::optional<std::pair<size_t, bool>> TcpAt(std::span<const uint8_t> p, size_t* ip_len) {
  if (IPVersion(p) == 4) {
    if (p.size() < kIPv4MinHeader || (p[0] & 0x0f) != 5 || p[kIPv4Protocol] != kProtoTcp) {
      return std::nullopt;
    }
    const uint16_t frag = net::Get16(p, kIPv4Fragment);
    // A fragment holds only part of a segment, and a later one has no TCP header at all, so
    // neither can be grouped.
    if ((frag & (kIPv4MoreFragments | kIPv4OffsetMask)) != 0) return std::nullopt;
    *ip_len = net::Get16(p, kIPv4TotalLength);
    return std::pair{kIPv4MinHeader, true};
  }
  if (IPVersion(p) == 6) {
    if (p.size() < kIPv6Header || p[kIPv6NextHeader] != kProtoTcp) return std::nullopt;
    *ip_len = kIPv6Header + net::Get16(p, kIPv6PayloadLength);
    return std::pair{kIPv6Header, false};
  }
  return std::nullopt;
}

// Both packets belong to one flow and can share one IP header: same addresses, ports, and
// the IP fields a merged packet keeps from its head.
bool SameFlow(std::span<const uint8_t> a, std::span<const uint8_t> b, bool ipv4) {
  // The reads rely on Plan having checked both packets for a full TCP header, ports included.
  if (ipv4) {
    // Type of service, and from the TTL on: protocol, (checksum skipped) addresses, ports.
    return a[1] == b[1] && a[kIPv4Ttl] == b[kIPv4Ttl] &&
           (net::Get16(a, kIPv4Fragment) & kIPv4DontFragment) ==
               (net::Get16(b, kIPv4Fragment) & kIPv4DontFragment) &&
           std::memcmp(a.data() + kIPv4Src, b.data() + kIPv4Src, 12) == 0;
  }
  // Version, traffic class and flow label; hop limit; addresses and ports.
  return std::memcmp(a.data(), b.data(), 4) == 0 && a[kIPv6HopLimit] == b[kIPv6HopLimit] &&
         std::memcmp(a.data() + kIPv6Src, b.data() + kIPv6Src, 36) == 0;
}

bool ChecksumValid(std::span<const uint8_t> ip, size_t tcp_at, size_t ip_len) {
  const auto tcp = ip.subspan(tcp_at, ip_len - tcp_at);
  // The sum includes the stored checksum, so a correct segment folds to all ones.
  return net::ChecksumFold(net::ChecksumAdd(tcp, TransportPseudoSum(ip, kProtoTcp, tcp.size()))) ==
         0xffff;
}

}  // namespace

void SegmentCoalescer::Plan(std::span<const std::span<uint8_t>> packets, size_t offset) {
  packets_ = packets;
  offset_ = offset;
  units_.clear();
  open_.clear();
  next_.assign(packets.size(), kEnd);
  payload_at_.assign(packets.size(), 0);
  payload_end_.assign(packets.size(), 0);
  // A unit starts with its head alone; its count grows as members join.
  auto alone = [&](size_t i) { units_.push_back(Unit{.head = i}); };

  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].size() <= offset) {
      alone(i);
      continue;
    }
    const std::span<const uint8_t> p = packets[i].subspan(offset);
    size_t ip_len = 0;
    const auto at = TcpAt(p, &ip_len);
    Segment s{.index = i};
    if (at) {
      s.tcp_at = at->first;
      s.ipv4 = at->second;
    }
    // TcpAt checks only the IP header. This makes sure that the stated length fits the buffer and
    // holds a minimal TCP header before any TCP field is read.
    if (!at || ip_len > p.size() || s.tcp_at + kTcpMinHeader > ip_len) {
      alone(i);
      continue;
    }
    const auto tcp = p.subspan(s.tcp_at);
    // The data offset counts 4-byte words: 5 means 20 bytes, 8 means 32.
    s.tcp_len = size_t(tcp[kTcpDataOffset] >> 4) * 4;
    if (s.tcp_len < kTcpMinHeader || s.tcp_at + s.tcp_len > ip_len) {
      alone(i);
      continue;
    }
    s.payload_len = ip_len - s.tcp_at - s.tcp_len;
    s.seq = net::Get32(tcp, kTcpSeqNumber);
    s.flags = tcp[kTcpFlags];
    payload_at_[i] = uint32_t(offset + s.tcp_at + s.tcp_len);
    // The end comes from the IP length, so bytes after the packet do not slip into a group.
    payload_end_[i] = uint32_t(offset + ip_len);

    auto g = std::find_if(open_.begin(), open_.end(), [&](const Group& g) {
      return g.head.ipv4 == s.ipv4 && SameFlow(packets[g.head.index].subspan(offset), p, s.ipv4);
    });
    if (g != open_.end()) {
      // The checksum runs over the whole segment, so it is tested last. It must be tested, because
      // Finish replaces the head's checksum and a damaged member would no longer be noticed.
      if (CanJoin(*g, s) && ChecksumValid(p, s.tcp_at, ip_len)) {
        next_[g->last] = uint32_t(i);
        g->last = i;
        if (s.ipv4) g->last_id = net::Get16(p, kIPv4Id);
        // Take a head with sequence 1000, 1400 payload bytes and 40 header bytes. A second segment
        // of 1400 must start at 2400 and brings ip_len to 2840; a third of 600 at 3800 brings it
        // to 3440 and, being shorter, closes the group.
        g->next_seq += uint32_t(s.payload_len);
        g->ip_len += s.payload_len;
        ++units_[g->unit].count;
        // The receiver of the group cuts it at multiples of the head's payload length, so only the
        // last member may be shorter.
        if ((s.flags & kEndsGroup) != 0 || s.payload_len < g->head.payload_len) {
          g->end_flags = s.flags & kEndsGroup;
          Finish(*g);
          open_.erase(g);
        }
        continue;
      }
      // This flow's next packet goes after the group: close it to keep the order.
      Finish(*g);
      open_.erase(g);
    }
    // The index is taken before the unit is added. Groups keep an index and not a pointer, since
    // units_ may move as it grows.
    const size_t unit = units_.size();
    alone(i);
    // A segment with PSH or FIN would end its group at once, so it is left alone, as is one
    // without payload.
    const bool may_head = s.payload_len > 0 && (s.flags & (kNeverJoin | kEndsGroup)) == 0 &&
                          ChecksumValid(p, s.tcp_at, ip_len);
    if (may_head) {
      open_.push_back(Group{.unit = unit,
                            .head = s,
                            .last = i,
                            .last_id = s.ipv4 ? net::Get16(p, kIPv4Id) : uint16_t(0),
                            .next_seq = s.seq + uint32_t(s.payload_len),
                            .ip_len = ip_len});
    }
  }
  // Groups still open at the end get their headers too; without this their members would be
  // described by the head's old length.
  for (Group& g : open_) Finish(g);
  open_.clear();
}

bool SegmentCoalescer::CanJoin(const Group& g, const Segment& s) const {
  const auto head = packets_[g.head.index].subspan(offset_);
  const auto p = packets_[s.index].subspan(offset_);
  // The sequence numbers are compared modulo 2^32, so a group can run across the wrap. A gap, a
  // repeat or a segment out of order fails the comparison.
  if (s.payload_len == 0 || s.payload_len > g.head.payload_len || s.seq != g.next_seq ||
      g.ip_len + s.payload_len > kMaxSuperPacket || s.tcp_len != g.head.tcp_len) {
    return false;
  }
  // The head may carry CWR, so it is masked out of the head's flags; a later member with it is
  // refused. PSH and FIN are ignored here because they may come with the last member.
  if ((s.flags & (kNeverJoin | kTcpCwr)) != 0 ||
      (s.flags & ~kEndsGroup) != (g.head.flags & ~kTcpCwr)) {
    return false;
  }
  // Without the don't-fragment bit the identifications must count up by one, and 65535 is followed
  // by 0. With the bit set they are not compared.
  if (s.ipv4 && (net::Get16(p, kIPv4Fragment) & kIPv4DontFragment) == 0 &&
      net::Get16(p, kIPv4Id) != uint16_t(g.last_id + 1)) {
    return false;
  }
  // ACK number, data offset and window, then the options: all as the head's.
  const auto ht = head.subspan(g.head.tcp_at);
  const auto st = p.subspan(s.tcp_at);
  return net::Get32(ht, kTcpAckNumber) == net::Get32(st, kTcpAckNumber) &&
         net::Get16(ht, kTcpWindow) == net::Get16(st, kTcpWindow) &&
         std::memcmp(ht.data() + kTcpMinHeader, st.data() + kTcpMinHeader,
                     s.tcp_len - kTcpMinHeader) == 0;
}

void SegmentCoalescer::Finish(Group& g) {
  Unit& u = units_[g.unit];
  // A lone packet keeps its headers and checksum as they came, and its offload header stays zero.
  if (u.count == 1) return;
  std::span<uint8_t> p = packets_[g.head.index].subspan(offset_);
  if (g.head.ipv4) {
    net::Put16(p, kIPv4TotalLength, uint16_t(g.ip_len));
    RefreshIPv4Checksum(p, kIPv4MinHeader);
  } else {
    net::Put16(p, kIPv6PayloadLength, uint16_t(g.ip_len - kIPv6Header));
  }
  std::span<uint8_t> tcp = p.subspan(g.head.tcp_at);
  // PSH or FIN arrived on the last member, whose header is not written, so the head has to carry
  // it.
  tcp[kTcpFlags] |= g.end_flags;
  const size_t tcp_total = g.ip_len - g.head.tcp_at;
  // Only the pseudo-header's share is stored, not complemented; needs_checksum leaves the sum over
  // the segment to the system. The length in it is that of the whole group.
  net::Put16(tcp, kTcpChecksum, net::ChecksumFold(TransportPseudoSum(p, kProtoTcp, tcp_total)));
  u.header = OffloadHeader{
      .needs_checksum = true,
      .checksum_start = uint16_t(g.head.tcp_at),
      .checksum_offset = uint16_t(kTcpChecksum),
      .segmentation = g.head.ipv4 ? OffloadHeader::Segmentation::kTcp4
                                  : OffloadHeader::Segmentation::kTcp6,
      .segment_size = uint16_t(g.head.payload_len),
      .header_len = uint16_t(g.head.tcp_at + g.head.tcp_len)};
}

void SegmentCoalescer::Parts(const Unit& unit, std::vector<std::span<const uint8_t>>& out) const {
  out.clear();
  const size_t head = unit.head;
  if (unit.count == 1) {
    out.push_back(packets_[head].subspan(offset_));
    return;
  }
  // The head is cut at its IP length, because the next member's payload must follow directly. A
  // lone packet is passed on with its full buffer length.
  out.push_back(std::span<const uint8_t>(packets_[head]).subspan(offset_,
                                                                  payload_end_[head] - offset_));
  for (uint32_t j = next_[head]; j != kEnd; j = next_[j]) {
    out.push_back(std::span<const uint8_t>(packets_[j]).subspan(
        payload_at_[j], payload_end_[j] - payload_at_[j]));
  }
}

}  // namespace tarn::wireguard
