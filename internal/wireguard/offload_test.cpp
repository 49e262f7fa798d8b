// The segment splitter and the coalescer against packets built here, with every checksum
// checked by a plain RFC 1071 sum over an explicitly built pseudo-header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/wireguard/segment_coalescer.h"
#include "internal/wireguard/segment_splitter.h"

namespace tarn::wireguard {
namespace {

using Packet = std::vector<uint8_t>;
using Seg = OffloadHeader::Segmentation;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20,
                  kCwr = 0x80;

uint16_t Be16(const Packet& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
uint32_t Be32(const Packet& b, size_t at) { return uint32_t(Be16(b, at)) << 16 | Be16(b, at + 2); }
void SetBe16(Packet& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

// The one's complement sum of RFC 1071, word by word.
uint16_t ReferenceSum(const Packet& b) {
  // 32 bits hold the carries without overflow: the largest packet with its pseudo-header is under
  // 32,800 words of at most 65535 each, which stays below 2^32.
  uint32_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    // An odd last byte counts as the high half of a word whose low half is zero.
    sum += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

bool IsV6(const Packet& p) { return p[0] >> 4 == 6; }
// The IPv4 header length is a count of 32-bit words in the low nibble: 0x47 gives 7 * 4 = 28
// bytes. IPv6 packets here carry no extension headers, so TCP starts at 40.
size_t TcpAt(const Packet& p) { return IsV6(p) ? 40 : size_t(p[0] & 0x0f) * 4; }
// Taken from the header's own length field and not from the vector, so comparing it with size()
// tests that field.
size_t IpLen(const Packet& p) { return IsV6(p) ? 40 + Be16(p, 4) : Be16(p, 2); }

// The pseudo-header of RFC 793 and RFC 8200 laid out as bytes, then the TCP segment.
Packet PseudoAndTcp(const Packet& p) {
  // The pseudo-header comes out as 40 bytes for IPv6 and 12 for IPv4. Callers that need it alone
  // cut the result to those sizes.
  Packet out;
  const size_t tcp_len = IpLen(p) - TcpAt(p);
  if (IsV6(p)) {
    out.insert(out.end(), p.begin() + 8, p.begin() + 40);
    out.insert(out.end(), {uint8_t(tcp_len >> 24), uint8_t(tcp_len >> 16), uint8_t(tcp_len >> 8),
                           uint8_t(tcp_len), 0, 0, 0, 6});
  } else {
    out.insert(out.end(), p.begin() + 12, p.begin() + 20);
    out.insert(out.end(), {0, 6, uint8_t(tcp_len >> 8), uint8_t(tcp_len)});
  }
  out.insert(out.end(), p.begin() + long(TcpAt(p)), p.begin() + long(IpLen(p)));
  return out;
}

// A sum that includes a correct checksum field folds to 0xffff, because the field holds the
// complement of the sum of everything else.
bool TcpChecksumValid(const Packet& p) { return ReferenceSum(PseudoAndTcp(p)) == 0xffff; }
bool IPv4ChecksumValid(const Packet& p) {
  return ReferenceSum(Packet(p.begin(), p.begin() + long(TcpAt(p)))) == 0xffff;
}
void FixTcpChecksum(Packet& p) {
  // The field lies inside the summed bytes, so it must be zero while the new value is computed.
  SetBe16(p, TcpAt(p) + 16, 0);
  SetBe16(p, TcpAt(p) + 16, uint16_t(~ReferenceSum(PseudoAndTcp(p))));
}

// One flow's TCP segments: seq counts payload bytes from `seq0`, the IPv4 identification
// goes up by one per segment.
struct Flow {
  bool v6 = false;
  size_t options = 0;     // TCP option bytes (a multiple of 4)
  size_t ip_options = 0;  // IPv4 option bytes (a multiple of 4)
  uint16_t sport = 40000;
  // This is 4096 below 2^32. With 1380-byte segments the fourth starts 4140 bytes in, so its
  // sequence number is 44.
  uint32_t seq0 = 0xfffff000;  // wraps within the test
  uint32_t ack = 777;
  bool dont_fragment = true;

  // Builds a complete packet with valid checksums whose payload starts `at` bytes into the flow.
  // The vector starts zeroed, so fields not set here stay zero.
  Packet Segment(size_t at, size_t payload, uint8_t flags = kAck, uint16_t id = 0) const {
    const size_t ip_len = v6 ? 40 : 20 + ip_options;
    const size_t tcp_len = 20 + options;
    Packet p(ip_len + tcp_len + payload);
    if (v6) {
      p[0] = 0x60;
      p[1] = 0x01;  // a flow label
      SetBe16(p, 4, uint16_t(tcp_len + payload));
      p[6] = 6;
      p[7] = 64;
      for (int i = 0; i < 16; ++i) p[8 + i] = uint8_t(0x20 + i), p[24 + i] = uint8_t(0x40 + i);
    } else {
      p[0] = uint8_t(0x40 | (ip_len / 4));
      SetBe16(p, 2, uint16_t(p.size()));
      SetBe16(p, 4, id);
      SetBe16(p, 6, dont_fragment ? 0x4000 : 0);
      p[8] = 64;
      p[9] = 6;
      const uint8_t src[] = {198, 19, 1, 1}, dst[] = {198, 19, 1, 2};
      std::memcpy(&p[12], src, 4);
      std::memcpy(&p[16], dst, 4);
      for (size_t i = 20; i < ip_len; ++i) p[i] = 1;  // no-operation options
      // Comes after every other IPv4 header field is set and while the checksum field is still
      // zero; a later change to the header would make it stale.
      SetBe16(p, 10, uint16_t(~ReferenceSum(Packet(p.begin(), p.begin() + long(ip_len)))));
    }
    Packet& b = p;
    const size_t t = ip_len;
    SetBe16(b, t, sport);
    SetBe16(b, t + 2, 5201);
    const uint32_t seq = seq0 + uint32_t(at);
    for (int i = 0; i < 4; ++i) b[t + 4 + i] = uint8_t(seq >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) b[t + 8 + i] = uint8_t(ack >> (24 - 8 * i));
    // The header length in 32-bit words goes in the high nibble: 32 bytes give 8, stored as 0x80.
    b[t + 12] = uint8_t((tcp_len / 4) << 4);
    b[t + 13] = flags;
    SetBe16(b, t + 14, 501);
    for (size_t i = 0; i < options; ++i) b[t + 20 + i] = uint8_t(i == 0 ? 8 : 0x11 * i);
    // Each byte depends on its position in the flow and not in the packet, so a segment cut from a
    // super-packet can be compared with the same stretch of the original.
    for (size_t i = 0; i < payload; ++i) b[t + tcp_len + i] = uint8_t((at + i) * 7 + 3);
    FixTcpChecksum(b);
    return p;
  }

  // The super-packet the system would hand over for `payload` bytes, as TSO leaves it: one
  // set of headers, the checksum field holding only the pseudo-header's share.
  std::pair<OffloadHeader, Packet> Super(size_t payload, size_t mss, uint8_t flags) const {
    // Starts from a finished packet with identification 100, the number from which the split test
    // counts up. Its complete TCP checksum is replaced below.
    Packet p = Segment(0, payload, flags, 100);
    const size_t t = TcpAt(p);
    Packet pseudo = PseudoAndTcp(p);
    // Drops the TCP segment and keeps the pseudo-header, whose length field still covers the whole
    // super-packet's TCP header and payload.
    pseudo.resize(IsV6(p) ? 40 : 12);
    SetBe16(p, t + 16, ReferenceSum(pseudo));
    OffloadHeader h{.needs_checksum = true,
                    .checksum_start = uint16_t(t),
                    .checksum_offset = 16,
                    .segmentation = v6 ? Seg::kTcp6 : Seg::kTcp4,
                    .segment_size = uint16_t(mss),
                    .header_len = uint16_t(t + 20 + options)};
    return {h, p};
  }
};

// Parses the super-packet and writes out each segment in turn. A refused header fails the calling
// test and gives an empty list.
std::vector<Packet> Split(const OffloadHeader& h, const Packet& packet) {
  auto s = SegmentSplitter::Parse(h, packet);
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  std::vector<Packet> out;
  if (!s) return out;
  for (size_t i = 0; i < s->Count(); ++i) {
    // The buffer is 7 bytes larger than needed and filled with a marker. It is then cut to the
    // length Write returns, so a wrong length or unwritten bytes show up in the comparisons.
    Packet b(s->SizeOf(i) + 7, 0xee);
    b.resize(s->Write(i, b));
    out.push_back(std::move(b));
  }
  return out;
}

// Checks each segment field by field against what a sender without offload would have produced,
// over both IP versions, options, odd sizes and a payload that fits in one segment.
TEST(SegmentSplitter, CutsSuperPacketsAsTheSenderWouldHave) {
  struct Case {
    const char* name;
    Flow flow;
    size_t payload, mss;
    uint8_t flags;
  } cases[] = {
      {"IPv4, even cut", {}, 4 * 1380, 1380, kAck},
      {"IPv4, short last segment", {}, 3 * 1380 + 1, 1380, kAck | kPsh},
      {"IPv4 with timestamps, uneven", {.options = 12}, 65000, 1368, kAck | kPsh | kFin},
      {"IPv4 with IP options", {.options = 4, .ip_options = 8}, 5000, 1000, kAck | kCwr},
      {"IPv4, one segment", {}, 900, 1380, kAck | kPsh},
      {"IPv4, odd segment size", {}, 10001, 1001, kAck},
      {"IPv6, uneven", {.v6 = true}, 4 * 1360 + 17, 1360, kAck | kPsh},
      {"IPv6 with timestamps, full size", {.v6 = true, .options = 12}, 65400, 1348, kAck | kCwr | kFin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [h, super] = c.flow.Super(c.payload, c.mss, c.flags);
    const auto segs = Split(h, super);
    // Rounds up: 4141 bytes at 1380 make 4 segments, the last with a single byte.
    ASSERT_EQ(segs.size(), (c.payload + c.mss - 1) / c.mss);
    const size_t t = TcpAt(super), hdr = t + 20 + c.flow.options;
    for (size_t i = 0; i < segs.size(); ++i) {
      SCOPED_TRACE(i);
      const Packet& s = segs[i];
      // Every segment but the last is full. For 10001 bytes at 1001, segment 9 starts at 9009 and
      // carries the remaining 992.
      const size_t payload = std::min(c.mss, c.payload - i * c.mss);
      ASSERT_EQ(s.size(), hdr + payload);
      EXPECT_EQ(IpLen(s), s.size());
      if (!c.flow.v6) {
        EXPECT_EQ(Be16(s, 4), 100 + i);
        EXPECT_TRUE(IPv4ChecksumValid(s));
        EXPECT_TRUE(std::equal(s.begin() + 20, s.begin() + long(t), super.begin() + 20));
      }
      EXPECT_TRUE(TcpChecksumValid(s));
      // The unsigned addition wraps just as TCP sequence numbers do, which these flows rely on
      // once they pass 4096 bytes.
      EXPECT_EQ(Be32(s, t + 4), c.flow.seq0 + uint32_t(i * c.mss));
      uint8_t want = c.flags;
      // CWR stays on the first segment alone, PSH and FIN on the last alone. With ACK and CWR set
      // (0x90), segment 0 keeps 0x90 and the others carry 0x10; a lone segment is both first and
      // last and keeps all flags.
      if (i != 0) want &= uint8_t(~kCwr);
      if (i + 1 != segs.size()) want &= uint8_t(~(kPsh | kFin));
      EXPECT_EQ(s[t + 13], want);
      EXPECT_TRUE(std::equal(s.begin() + long(t + 20), s.begin() + long(hdr),
                             super.begin() + long(t + 20)));  // options kept
      EXPECT_TRUE(std::equal(s.begin() + long(hdr), s.end(),
                             super.begin() + long(hdr + i * c.mss)));
    }
  }
}

TEST(SegmentSplitter, CompletesAChecksumLeftUndone) {
  // A UDP datagram whose checksum holds only the pseudo-header's share.
  Packet p = Flow{}.Segment(0, 0);
  // Reuses the IPv4 header and ports of an empty TCP packet and makes it 361 bytes long. The odd
  // payload of 333 bytes also exercises the padding of the last checksum word.
  p.resize(20 + 8 + 333);
  SetBe16(p, 2, uint16_t(p.size()));
  p[9] = 17;
  p[10] = p[11] = 0;
  // Length and protocol have changed, so the header checksum is renewed, after its field was
  // zeroed.
  SetBe16(p, 10, uint16_t(~ReferenceSum(Packet(p.begin(), p.begin() + 20))));
  SetBe16(p, 24, uint16_t(8 + 333));
  for (size_t i = 28; i < p.size(); ++i) p[i] = uint8_t(i);
  Packet pseudo = {p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19], 0, 17, 0, 0};
  SetBe16(pseudo, 10, uint16_t(8 + 333));
  SetBe16(p, 26, ReferenceSum(pseudo));
  // Segmentation is left at kNone, so one packet comes back with only its checksum completed.
  // Offset 6 is where UDP keeps that field.
  const auto out = Split({.needs_checksum = true, .checksum_start = 20, .checksum_offset = 6}, p);
  ASSERT_EQ(out.size(), 1u);
  Packet check = pseudo;
  check.insert(check.end(), out[0].begin() + 20, out[0].end());
  EXPECT_EQ(ReferenceSum(check), 0xffff);
  // In UDP a zero checksum means that none was computed, so a completed one must not be zero.
  EXPECT_NE(Be16(out[0], 26), 0);

  // Without offload work the packet passes unchanged.
  EXPECT_EQ(Split({}, p)[0], p);
}

TEST(SegmentSplitter, RefusesHeadersThatDoNotFitThePacket) {
  // The good header describes a 3040-byte IPv4 packet with 40 header bytes. Each copy below spoils
  // one field, so a refusal can be traced to that field.
  auto [h, super] = Flow{}.Super(3000, 1000, kAck);
  auto wrong_version = h;
  wrong_version.segmentation = Seg::kTcp6;
  auto no_size = h;
  no_size.segment_size = 0;
  auto far_checksum = h;
  // The transport header would begin at the packet's end, leaving no room for the checksum field.
  far_checksum.checksum_start = uint16_t(super.size());
  auto not_tcp_checksum = h;
  // This is the checksum's place in a UDP header; TCP keeps it at 16, and the header asks for TCP
  // segmentation.
  not_tcp_checksum.checksum_offset = 6;
  for (const auto& bad : {wrong_version, no_size, far_checksum, not_tcp_checksum}) {
    EXPECT_FALSE(SegmentSplitter::Parse(bad, super));
  }
  // At 30 bytes the packet ends inside the 40 header bytes that the offload header announces.
  EXPECT_FALSE(SegmentSplitter::Parse(h, Packet(super.begin(), super.begin() + 30)));
  Packet udp = super;
  udp[9] = 17;
  EXPECT_FALSE(SegmentSplitter::Parse(h, udp));
}

// Runs the coalescer over packets placed `kOffset` bytes into their buffers, as the device
// hands them over, and returns the units with the bytes each would be written as.
constexpr size_t kOffset = 16;
struct Written {
  size_t count;
  OffloadHeader header;
  Packet bytes;
};
std::vector<Written> Coalesce(const std::vector<Packet>& packets) {
  // All buffers are filled before spans are taken, since a growing vector would move them. They
  // must also outlive the Parts calls below, whose spans are copied into each unit's bytes.
  std::vector<Packet> bufs;
  for (const Packet& p : packets) {
    Packet b(kOffset, 0xaa);
    b.insert(b.end(), p.begin(), p.end());
    bufs.push_back(std::move(b));
  }
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  SegmentCoalescer c;
  c.Plan(spans, kOffset);
  std::vector<Written> out;
  std::vector<std::span<const uint8_t>> parts;
  for (const auto& u : c.Units()) {
    c.Parts(u, parts);
    Packet b;
    // Joins the pieces of a unit into the one packet the adapter would be given.
    for (auto p : parts) b.insert(b.end(), p.begin(), p.end());
    out.push_back({u.count, u.header, std::move(b)});
  }
  return out;
}

// Consecutive segments of a flow: `lens` payload sizes, `flags` per segment (kAck if absent).
std::vector<Packet> FlowRun(const Flow& f, std::vector<size_t> lens, std::vector<uint8_t> flags = {}) {
  std::vector<Packet> out;
  size_t at = 0;
  for (size_t i = 0; i < lens.size(); ++i) {
    // Each segment starts where the one before ended, and identifications count up from 200, as
    // coalescing without the DF flag requires.
    out.push_back(f.Segment(at, lens[i], i < flags.size() ? flags[i] : kAck, uint16_t(200 + i)));
    at += lens[i];
  }
  return out;
}

TEST(SegmentCoalescer, GroupsByTheReceiveOffloadRules) {
  const Flow v4{.options = 12}, v6{.v6 = true, .options = 12}, plain{};
  const Flow no_df{.dont_fragment = false};
  auto reorder = [](std::vector<Packet> v, std::vector<size_t> order) {
    std::vector<Packet> out;
    for (size_t i : order) out.push_back(v[i]);
    return out;
  };
  // Changes one packet and then renews its checksums, so that a split group is due to the changed
  // field and not to a bad checksum. The IPv4 part assumes a 20-byte header.
  auto with = [](std::vector<Packet> v, size_t i, auto change) {
    change(v[i]);
    if (v[i][0] >> 4 == 4) {
      v[i][10] = v[i][11] = 0;
      SetBe16(v[i], 10, uint16_t(~ReferenceSum(Packet(v[i].begin(), v[i].begin() + 20))));
    }
    FixTcpChecksum(v[i]);
    return v;
  };
  const size_t t4 = 20, t6 = 40;
  Packet udp = plain.Segment(0, 50);
  udp[9] = 17;

  // Each row gives the packets and the expected group sizes in output order. In the last row 46
  // segments of 1400 bytes and 40 header bytes make 64440; a 47th would give 65840, past the
  // 16-bit length, so the other 4 form a second unit.
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::vector<size_t> counts;  // packets per written unit, in order
  } cases[] = {
      {"IPv4 with options, in order", FlowRun(v4, {1000, 1000, 1000, 1000}), {4}},
      {"IPv6 with options, in order", FlowRun(v6, {1000, 1000, 1000}), {3}},
      {"short last segment ends the group", FlowRun(plain, {1000, 1000, 300, 1000, 1000}), {3, 2}},
      {"a longer segment starts anew", FlowRun(plain, {800, 1000}), {1, 1}},
      {"PSH joins as the last", FlowRun(plain, {1000, 1000, 1000, 1000}, {kAck, kAck, kAck | kPsh}),
       {3, 1}},
      {"FIN joins as the last", FlowRun(v6, {1000, 1000, 500}, {kAck, kAck, kAck | kFin}), {3}},
      {"RST never joins", FlowRun(plain, {1000, 1000, 1000}, {kAck, kAck | kRst}), {1, 1, 1}},
      {"URG never joins", FlowRun(plain, {1000, 1000, 1000}, {kAck, kAck | kUrg}), {1, 1, 1}},
      {"SYN never joins", FlowRun(plain, {1000, 1000}, {kAck | kSyn}), {1, 1}},
      {"CWR may head but not join", FlowRun(plain, {1000, 1000, 1000}, {kAck | kCwr, kAck, kAck | kCwr}),
       {2, 1}},
      {"out of order", reorder(FlowRun(plain, {1000, 1000, 1000, 1000}), {0, 2, 1, 3}), {1, 1, 1, 1}},
      {"a repeated segment", reorder(FlowRun(plain, {1000, 1000, 1000}), {0, 1, 1, 2}), {2, 2}},
      {"pure ACKs pass alone", FlowRun(plain, {0, 0, 1000}), {1, 1, 1}},
      {"flows interleaved keep their own groups",
       [&] {
         // The flows differ only in the source port, so a0 b0 a1 b1 must still become two groups
         // of two.
         auto a = FlowRun(plain, {1000, 1000});
         auto b = FlowRun(Flow{.sport = 40001}, {1000, 1000});
         return std::vector<Packet>{a[0], b[0], a[1], b[1]};
       }(),
       {2, 2}},
      {"other traffic passes without ending a group",
       [&] {
         // The UDP packet arrives between a0 and a1 yet is written after them, because a unit
         // takes the place of its first packet.
         auto a = FlowRun(plain, {1000, 1000});
         return std::vector<Packet>{a[0], udp, a[1]};
       }(),
       {2, 1}},
      {"a new ACK number ends the group",
       with(FlowRun(plain, {1000, 1000, 1000}), 2, [&](Packet& p) { p[t4 + 11] ^= 1; }), {2, 1}},
      {"a new window ends the group",
       with(FlowRun(v6, {1000, 1000}), 1, [&](Packet& p) { p[t6 + 15] ^= 1; }), {1, 1}},
      {"changed options end the group",
       with(FlowRun(v4, {1000, 1000}), 1, [&](Packet& p) { p[t4 + 25] ^= 1; }), {1, 1}},
      {"a changed TTL ends the group",
       with(FlowRun(plain, {1000, 1000}), 1, [&](Packet& p) { p[8] = 63; }), {1, 1}},
      {"a bad checksum passes alone, untouched",
       [&] {
         auto v = FlowRun(plain, {1000, 1000, 1000});
         // The checksum is left wrong on purpose. The packet must stand alone, and the third
         // cannot join the first either, because the bytes between them are missing: three units
         // of one.
         v[1][t4 + 16] ^= 0x40;
         return v;
       }(),
       {1, 1, 1}},
      {"identifications must follow each other without DF",
       with(FlowRun(no_df, {1000, 1000, 1000}), 2, [&](Packet& p) { SetBe16(p, 4, 7); }), {2, 1}},
      {"up to 64 KiB", FlowRun(plain, std::vector<size_t>(50, 1400)), {46, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto units = Coalesce(c.packets);
    std::vector<size_t> counts;
    for (const auto& u : units) counts.push_back(u.count);
    EXPECT_EQ(counts, c.counts);

    // Every unit, taken apart as the system would, gives back exactly what went in, in order
    // per flow; so the written super-packets have the right lengths, flags and checksums.
    std::vector<Packet> back;
    for (const auto& u : units) {
      // A packet that stayed alone is compared as it was written, with no splitting.
      if (u.count == 1) {
        back.push_back(u.bytes);
        continue;
      }
      EXPECT_TRUE(u.header.needs_checksum);
      EXPECT_EQ(IpLen(u.bytes), u.bytes.size());
      if (!IsV6(u.bytes)) {
        EXPECT_TRUE(IPv4ChecksumValid(u.bytes));
      }
      // The field must hold the pseudo-header's sum, not inverted, with a TCP length that covers
      // the whole super-packet.
      Packet pseudo = PseudoAndTcp(u.bytes);
      pseudo.resize(IsV6(u.bytes) ? 40 : 12);
      EXPECT_EQ(Be16(u.bytes, TcpAt(u.bytes) + 16), ReferenceSum(pseudo));
      // Splitting undoes the grouping: it must restore every packet's identification, sequence
      // number, flags and checksum from the one shared header.
      for (Packet& s : Split(u.header, u.bytes)) back.push_back(std::move(s));
    }
    // Grouping moves packets of interleaved flows past each other, so both sides are sorted and
    // only the contents are compared. KeepsEachFlowsOrder covers the order.
    std::vector<Packet> sorted_in = c.packets, sorted_back = back;
    std::sort(sorted_in.begin(), sorted_in.end());
    std::sort(sorted_back.begin(), sorted_back.end());
    EXPECT_EQ(sorted_back, sorted_in);
  }
}

TEST(SegmentCoalescer, KeepsEachFlowsOrder) {
  // a0 a1 | b0 | a2 (retransmitted a1) | a3: a's packets must come out in the order they came.
  auto a = FlowRun(Flow{}, {1000, 1000, 1000, 1000});
  auto b = FlowRun(Flow{.sport = 40001}, {1000});
  // The repeated a1 does not continue the group a0 a1, so it starts a new one that a2 and a3 join.
  // That second group must come after b0 and must not be merged ahead of it.
  const auto units = Coalesce({a[0], a[1], b[0], a[1], a[2], a[3]});
  std::vector<std::pair<uint16_t, size_t>> order;  // (port, count)
  // The IPv4 header has no options here, so offset 20 is the TCP source port, which tells the
  // flows apart.
  for (const auto& u : units) order.push_back({Be16(u.bytes, 20), u.count});
  EXPECT_EQ(order, (std::vector<std::pair<uint16_t, size_t>>{
                       {40000, 2}, {40001, 1}, {40000, 3}}));
}

}  // namespace
}  // namespace tarn::wireguard
