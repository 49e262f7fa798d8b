// Test helpers: crafting raw IPv4 and IPv6 packets whose checksums hold, so that the stack
// looks past its checksum checks. Used by the tests and the injection fuzz target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/net/ip_addr.h"
#include "internal/netstack/byte_order.h"
#include "internal/netstack/ipv4.h"

namespace tarn::netstack::testing {

inline constexpr uint8_t kProtoICMPv6 = 58;

// An IPv4 packet from src to dst carrying `transport` as `protocol`; lengths set, checksums
// left for Seal.
inline base::Bytes IPv4Packet(const net::Addr& src, const net::Addr& dst, uint8_t protocol,
                              base::ByteView transport) {
  base::Bytes p(20 + transport.size());
  p[0] = 0x45;
  Put16(p, 2, uint16_t(p.size()));
  p[8] = 64;
  p[9] = protocol;
  std::copy_n(src.Bytes().begin(), 4, p.begin() + 12);
  std::copy_n(dst.Bytes().begin(), 4, p.begin() + 16);
  std::copy(transport.begin(), transport.end(), p.begin() + 20);
  return p;
}

// The same for IPv6, with `next` as the header after the fixed one.
inline base::Bytes IPv6Packet(const net::Addr& src, const net::Addr& dst, uint8_t next,
                              base::ByteView payload) {
  base::Bytes p(40 + payload.size());
  p[0] = 0x60;
  Put16(p, 4, uint16_t(payload.size()));
  p[6] = next;
  p[7] = 64;
  std::copy_n(src.Bytes().begin(), 16, p.begin() + 8);
  std::copy_n(dst.Bytes().begin(), 16, p.begin() + 24);
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  return p;
}

// Fills in the IPv4 header checksum and the checksum of a TCP, UDP, ICMP or ICMPv6 header
// that directly follows the IP header, as far as the bytes allow. Anything else is left.
inline void Seal(std::span<uint8_t> p) {
  if (p.empty()) return;
  const bool v4 = p[0] >> 4 == 4;
  if (!(v4 && p.size() >= 20) && !(p[0] >> 4 == 6 && p.size() >= 40)) return;
  size_t at = 40;
  uint8_t protocol = p.size() > 6 ? p[6] : 0;
  size_t end = p.size();
  net::Addr src, dst;
  if (v4) {
    at = size_t(p[0] & 0x0f) * 4;
    if (at < 20 || at > p.size()) return;
    end = std::min(end, size_t(p[2] << 8 | p[3]));
    Put16(p, 10, 0);
    Put16(p, 10, InternetChecksum(p.first(at)));
    if ((p[6] & 0x3f) != 0 || p[7] != 0) return;  // a fragment: no whole transport header
    protocol = p[9];
    src = net::Addr::FromBytes(p.subspan(12, 4));
    dst = net::Addr::FromBytes(p.subspan(16, 4));
  } else {
    end = std::min(end, 40 + size_t(p[4] << 8 | p[5]));
    src = net::Addr::FromBytes(p.subspan(8, 16));
    dst = net::Addr::FromBytes(p.subspan(24, 16));
  }
  if (end <= at) return;
  std::span<uint8_t> t = p.subspan(at, end - at);
  size_t check_at = 0;
  bool pseudo = true;
  switch (protocol) {
    case kProtoTCP:
      check_at = 16;
      break;
    case kProtoUDP:
      check_at = 6;
      break;
    case kProtoICMP:
      check_at = 2;
      pseudo = !v4;
      break;
    case kProtoICMPv6:
      check_at = 2;
      break;
    default:
      return;
  }
  if (t.size() < check_at + 2) return;
  Put16(t, check_at, 0);
  const uint32_t sum = pseudo ? PseudoHeaderSum(src, dst, protocol, t.size()) : 0;
  uint16_t check = InternetChecksum(t, sum);
  if (protocol == kProtoUDP && check == 0) check = 0xffff;
  Put16(t, check_at, check);
}

inline base::Bytes Sealed(base::Bytes p) {
  Seal(p);
  return p;
}

// One IPv6 fragment from src to dst: `data` at `start` of a datagram whose payload is
// `next`, with the M flag set when more fragments follow.
inline base::Bytes Fragment6(const net::Addr& src, const net::Addr& dst, uint8_t next,
                             uint32_t id, size_t start, bool more, base::ByteView data) {
  base::Bytes f(8);
  f[0] = next;
  Put16(f, 2, uint16_t(start | (more ? 1 : 0)));
  Put32(f, 4, id);
  f.insert(f.end(), data.begin(), data.end());
  return IPv6Packet(src, dst, 44, f);
}

// The fragments of an IPv6 packet (its fixed header, then its payload) with the given id, its
// payload cut where `cuts` say (ascending, multiples of 8, inside the payload).
inline std::vector<base::Bytes> Fragments6(base::ByteView packet, std::vector<size_t> cuts,
                                           uint32_t id) {
  const net::Addr src = net::Addr::FromBytes(packet.subspan(8, 16));
  const net::Addr dst = net::Addr::FromBytes(packet.subspan(24, 16));
  const base::ByteView payload = packet.subspan(40);
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(payload.size());
  std::vector<base::Bytes> fragments;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    fragments.push_back(Fragment6(src, dst, packet[6], id, cuts[i], i + 2 < cuts.size(),
                                  payload.subspan(cuts[i], cuts[i + 1] - cuts[i])));
  }
  return fragments;
}

}  // namespace tarn::netstack::testing
