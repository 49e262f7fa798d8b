// IPv4, TCP and UDP headers in raw packets: reading them, rewriting addresses and ports with
// every checksum kept right, and building the few packets the stack's front sends itself.
// Plain functions on caller-owned bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/base/encoding.h"
#include "internal/net/ip_addr.h"

namespace tarn::netstack {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;

struct IPv4Header {
  size_t header_len = 0;
  size_t total_len = 0;
  uint8_t protocol = 0;
  uint16_t id = 0;
  // In bytes.
  size_t fragment_offset = 0;
  bool more_fragments = false;
  net::Addr src, dst;

  bool IsFragment() const { return fragment_offset != 0 || more_fragments; }
};

// The header of a well-formed IPv4 packet (version 4, header and total length within the
// bytes); nothing otherwise.
std::optional<IPv4Header> ParseIPv4(base::ByteView packet);

struct Ports {
  uint16_t src = 0;
  uint16_t dst = 0;
};
// The ports of a TCP or UDP packet that is not a later fragment.
std::optional<Ports> ParsePorts(base::ByteView packet, const IPv4Header& ip);

struct TCPHeader {
  Ports ports;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  size_t payload_len = 0;
};
std::optional<TCPHeader> ParseTCP(base::ByteView packet, const IPv4Header& ip);

// The ones' complement sum of RFC 1071 over data, folded and inverted, starting from `sum`.
uint16_t InternetChecksum(base::ByteView data, uint32_t sum = 0);
// The unfolded sum of the pseudo header that TCP, UDP and ICMPv6 checksums cover, for IPv4
// or IPv6 addresses; the start for InternetChecksum over the transport part.
uint32_t PseudoHeaderSum(const net::Addr& src, const net::Addr& dst, uint8_t proto,
                         size_t length);

// Replaces source and destination (addresses, and for TCP and UDP the ports) and fixes the
// header checksum and the TCP or UDP checksum. A later fragment has no ports: only its
// addresses change.
void RewriteIPv4(std::span<uint8_t> packet, const IPv4Header& ip, const net::AddrPort& src,
                 const net::AddrPort& dst);

// A TCP segment with no options.
base::Bytes BuildTCPv4(const net::AddrPort& src, const net::AddrPort& dst, uint32_t seq,
                       uint32_t ack, uint8_t flags, uint16_t window, base::ByteView payload = {});
base::Bytes BuildUDPv4(const net::AddrPort& src, const net::AddrPort& dst,
                       base::ByteView payload);
// The reset a TCP answers a segment with when nothing listens (RFC 9293, 3.10.7.1): sent
// from the segment's destination back to its source.
base::Bytes ResetFor(const IPv4Header& ip, const TCPHeader& tcp);

}  // namespace tarn::netstack
