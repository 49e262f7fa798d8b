/*
 * Reads IPv4 and TCP headers out of caller-owned bytes, edits them in place and builds small
 * packets. ParseIPv4 runs first: ParsePorts, ParseTCP and RewriteIPv4 index by the lengths in its
 * result without checking them against the buffer again. Checksums come in two ways: built packets
 * and IP headers are summed in full, while a rewritten transport checksum is adjusted from the
 * changed words alone. Parsing does not verify checksums.
 */
#include "internal/netstack/ipv4.h"

#include <algorithm>
#include <array>

#include "internal/netstack/byte_order.h"

namespace tarn::netstack {
namespace {

// Adds big-endian 16-bit words without folding, so calls can be chained through `sum`. An odd last
// byte counts as the high half of a word (0x61 adds 0x6100), so only the last piece of a chain may
// have odd length.
uint32_t Sum(base::ByteView data, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += uint32_t(data[i] << 8 | data[i + 1]);
  if (i < data.size()) sum += uint32_t(data[i] << 8);
  return sum;
}

// Adding the carries back can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

// RFC 1624: the checksum after the 16-bit words `from` became `to`.
uint16_t AdjustChecksum(uint16_t check, base::ByteView from, base::ByteView to) {
  uint32_t sum = uint16_t(~check);
  // Adding the complement of the old word subtracts it in ones' complement. With check 0x1234 and
  // a word going from 0x0050 to 0x1f90, 0xedcb + 0xffaf + 0x1f90 = 0x20d0a folds to 0x0d0c, and
  // the new check is 0xf2f3.
  for (size_t i = 0; i + 1 < from.size(); i += 2) {
    sum += uint16_t(~Get16(from, i));
    sum += Get16(to, i);
  }
  return uint16_t(~Fold(sum));
}

void SetHeaderChecksum(std::span<uint8_t> packet, size_t header_len) {
  // The sum covers the checksum field itself, which must count as zero.
  Put16(packet, 10, 0);
  Put16(packet, 10, InternetChecksum(packet.first(header_len)));
}

void WriteIPv4Header(std::span<uint8_t> p, const net::Addr& src, const net::Addr& dst,
                     uint8_t proto) {
  p[0] = 0x45;
  Put16(p, 2, uint16_t(p.size()));
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = proto;
  std::copy_n(src.Bytes().begin(), 4, p.begin() + 12);
  std::copy_n(dst.Bytes().begin(), 4, p.begin() + 16);
  SetHeaderChecksum(p, 20);
}

}  // namespace

uint16_t InternetChecksum(base::ByteView data, uint32_t sum) {
  return uint16_t(~Fold(Sum(data, sum)));
}

uint32_t PseudoHeaderSum(const net::Addr& src, const net::Addr& dst, uint8_t proto,
                         size_t length) {
  uint32_t sum = Sum(src.Bytes(), 0);
  sum = Sum(dst.Bytes(), sum);
  // Protocol and length are added as plain numbers, which equals summing their zero-padded words.
  return sum + proto + uint32_t(length);
}

std::optional<IPv4Header> ParseIPv4(base::ByteView p) {
  if (p.size() < 20 || p[0] >> 4 != 4) return std::nullopt;
  IPv4Header h;
  h.header_len = size_t(p[0] & 0x0f) * 4;
  h.total_len = Get16(p, 2);
  // The total length may be below the buffer's size; bytes past it are not part of the packet, so
  // later checks use total_len and not p.size().
  if (h.header_len < 20 || h.total_len < h.header_len || h.total_len > p.size()) {
    return std::nullopt;
  }
  h.id = Get16(p, 4);
  const uint16_t frag = Get16(p, 6);
  h.more_fragments = (frag & 0x2000) != 0;
  // The field counts units of 8 bytes: 0x2096 means more fragments follow and an offset of 150 * 8
  // = 1200.
  h.fragment_offset = size_t(frag & 0x1fff) * 8;
  h.protocol = p[9];
  h.src = net::Addr::FromBytes(p.subspan(12, 4));
  h.dst = net::Addr::FromBytes(p.subspan(16, 4));
  return h;
}

std::optional<Ports> ParsePorts(base::ByteView p, const IPv4Header& ip) {
  // Four transport bytes are enough here, so a first fragment still yields its ports.
  if (ip.fragment_offset != 0 || (ip.protocol != kProtoTCP && ip.protocol != kProtoUDP) ||
      ip.total_len < ip.header_len + 4) {
    return std::nullopt;
  }
  return Ports{Get16(p, ip.header_len), Get16(p, ip.header_len + 2)};
}

std::optional<TCPHeader> ParseTCP(base::ByteView p, const IPv4Header& ip) {
  // Even a first fragment is refused, since payload_len would cover only part of the segment.
  if (ip.protocol != kProtoTCP || ip.IsFragment()) return std::nullopt;
  const size_t at = ip.header_len;
  if (ip.total_len < at + 20) return std::nullopt;
  const size_t data_offset = size_t(p[at + 12] >> 4) * 4;
  if (data_offset < 20 || ip.total_len < at + data_offset) return std::nullopt;
  TCPHeader t;
  t.ports = {Get16(p, at), Get16(p, at + 2)};
  t.seq = Get32(p, at + 4);
  t.ack = Get32(p, at + 8);
  t.flags = p[at + 13];
  t.payload_len = ip.total_len - at - data_offset;
  return t;
}

void RewriteIPv4(std::span<uint8_t> p, const IPv4Header& ip, const net::AddrPort& src,
                 const net::AddrPort& dst) {
  // The old and new words that the transport checksum covers: addresses (pseudo header)
  // and ports.
  std::array<uint8_t, 12> from{}, to{};
  // The old addresses must be saved before they are overwritten, as the adjustment below needs
  // them.
  std::copy_n(p.begin() + 12, 8, from.begin());
  std::copy_n(src.Addr().Bytes().begin(), 4, to.begin());
  std::copy_n(dst.Addr().Bytes().begin(), 4, to.begin() + 4);
  std::copy_n(to.begin(), 8, p.begin() + 12);
  SetHeaderChecksum(p, ip.header_len);

  const bool has_ports = ip.fragment_offset == 0 &&
                         (ip.protocol == kProtoTCP || ip.protocol == kProtoUDP) &&
                         ip.total_len >= ip.header_len + 8;
  if (!has_ports) return;
  const size_t at = ip.header_len;
  std::copy_n(p.begin() + at, 4, from.begin() + 8);
  Put16(to, 8, src.Port());
  Put16(to, 10, dst.Port());
  std::copy_n(to.begin() + 8, 4, p.begin() + at);
  const size_t check_at = at + (ip.protocol == kProtoTCP ? 16 : 6);
  if (check_at + 2 > ip.total_len) return;
  const uint16_t check = Get16(p, check_at);
  if (ip.protocol == kProtoUDP && check == 0) return;  // sent without a checksum
  // Adjusting needs no payload, so it also works on a first fragment, whose checksum covers data
  // that is not in this packet.
  uint16_t fixed = AdjustChecksum(check, from, to);
  // Zero in UDP means no checksum; 0xffff is the same value in ones' complement.
  if (ip.protocol == kProtoUDP && fixed == 0) fixed = 0xffff;
  Put16(p, check_at, fixed);
}

base::Bytes BuildTCPv4(const net::AddrPort& src, const net::AddrPort& dst, uint32_t seq,
                       uint32_t ack, uint8_t flags, uint16_t window, base::ByteView payload) {
  base::Bytes p(40 + payload.size());
  WriteIPv4Header(p, src.Addr(), dst.Addr(), kProtoTCP);
  std::span<uint8_t> t = std::span(p).subspan(20);
  Put16(t, 0, src.Port());
  Put16(t, 2, dst.Port());
  Put32(t, 4, seq);
  Put32(t, 8, ack);
  t[12] = 5 << 4;
  t[13] = flags;
  Put16(t, 14, window);
  std::copy(payload.begin(), payload.end(), t.begin() + 20);
  // Comes last because it covers the ports, flags and payload written above.
  Put16(t, 16, InternetChecksum(t, PseudoHeaderSum(src.Addr(), dst.Addr(), kProtoTCP, t.size())));
  return p;
}

base::Bytes BuildUDPv4(const net::AddrPort& src, const net::AddrPort& dst,
                       base::ByteView payload) {
  base::Bytes p(28 + payload.size());
  WriteIPv4Header(p, src.Addr(), dst.Addr(), kProtoUDP);
  std::span<uint8_t> u = std::span(p).subspan(20);
  Put16(u, 0, src.Port());
  Put16(u, 2, dst.Port());
  Put16(u, 4, uint16_t(u.size()));
  std::copy(payload.begin(), payload.end(), u.begin() + 8);
  uint16_t check =
      InternetChecksum(u, PseudoHeaderSum(src.Addr(), dst.Addr(), kProtoUDP, u.size()));
  Put16(u, 6, check == 0 ? 0xffff : check);
  return p;
}

base::Bytes ResetFor(const IPv4Header& ip, const TCPHeader& tcp) {
  const net::AddrPort from(ip.dst, tcp.ports.dst), to(ip.src, tcp.ports.src);
  // The reset takes the sequence number the peer says it expects next, so the peer can accept it.
  if (tcp.flags & kTcpAck) return BuildTCPv4(from, to, tcp.ack, 0, kTcpRst, 0);
  uint32_t len = uint32_t(tcp.payload_len);
  // SYN and FIN each take one sequence number: a bare SYN with seq 1000 is acknowledged with 1001.
  // The sum wraps modulo 2^32, as sequence numbers do.
  if (tcp.flags & kTcpSyn) ++len;
  if (tcp.flags & kTcpFin) ++len;
  return BuildTCPv4(from, to, 0, tcp.seq + len, kTcpRst | kTcpAck, 0);
}

}  // namespace tarn::netstack
