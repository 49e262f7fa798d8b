/*
 * Checks the packet code on packets built in memory: rewriting addresses and ports, parsing IPv4
 * headers, building a reset in answer to a TCP segment, and the table that gives flows their stack
 * ports. The rewriting and reset tests parse the result again and recompute its checksums instead
 * of comparing it with stored bytes. No interface or pump thread takes part, so a failure here
 * points at the packet code itself.
 */
#include "internal/netstack/ipv4.h"

#include <gtest/gtest.h>

#include "internal/netstack/flow_table.h"
#include "internal/netstack/link_test.h"

namespace tarn::netstack {
namespace {

using testing::A4;
using testing::AP;

// Whether the header checksum and, for an unfragmented TCP or UDP packet, the transport
// checksum verify.
bool ChecksumsHold(base::ByteView p) {
  auto ip = ParseIPv4(p);
  // A sum that includes the stored checksum comes out as 0 when that checksum is right, so no
  // field has to be blanked first.
  if (!ip || InternetChecksum(p.first(ip->header_len)) != 0) return false;
  if (ip->IsFragment()) return true;
  auto t = p.subspan(ip->header_len, ip->total_len - ip->header_len);
  // TCP and UDP checksums also cover a pseudo-header of both addresses, the protocol and the
  // transport length. This is why a rewrite of the addresses alone already has to adjust them.
  uint32_t pseudo = 0;
  for (auto* a : {&ip->src, &ip->dst}) {
    pseudo +=
        uint32_t(a->Bytes()[0] << 8 | a->Bytes()[1]) + uint32_t(a->Bytes()[2] << 8 | a->Bytes()[3]);
  }
  pseudo += ip->protocol + uint32_t(t.size());
  return InternetChecksum(t, pseudo) == 0;
}

TEST(RewriteIPv4, KeepsEveryChecksumRight) {
  // An odd length leaves a last byte without a partner in the 16-bit sum.
  const base::Bytes payload(333, 0x5a);
  struct Case {
    const char* name;
    base::Bytes packet;
  } cases[] = {
      {"tcp",
       BuildTCPv4(AP("100.64.0.2:40000"), AP("93.184.216.34:443"), 7, 9, kTcpAck, 500, payload)},
      {"udp", BuildUDPv4(AP("100.64.0.2:5353"), AP("8.8.8.8:53"), payload)},
      {"udp odd length", BuildUDPv4(AP("100.64.0.2:5353"), AP("8.8.8.8:53"), base::Bytes(3, 1))},
  };
  for (auto& c : cases) {
    // Checks the builder first, so that a failure further down points at the rewrite.
    ASSERT_TRUE(ChecksumsHold(c.packet)) << c.name;
    auto ip = *ParseIPv4(c.packet);
    RewriteIPv4(c.packet, ip, AP("100.64.0.2:1025"), AP("240.0.0.2:1"));
    EXPECT_TRUE(ChecksumsHold(c.packet)) << c.name;
    // Parsed anew because `ip` still describes the packet before the rewrite.
    auto after = *ParseIPv4(c.packet);
    EXPECT_EQ(after.src, A4("100.64.0.2")) << c.name;
    EXPECT_EQ(after.dst, A4("240.0.0.2")) << c.name;
    auto ports = *ParsePorts(c.packet, after);
    EXPECT_EQ(ports.src, 1025) << c.name;
    EXPECT_EQ(ports.dst, 1) << c.name;
  }
}

TEST(RewriteIPv4, UdpWithoutChecksumStaysWithout) {
  auto p = BuildUDPv4(AP("1.2.3.4:5"), AP("5.6.7.8:9"), base::AsBytes("x"));
  // The UDP checksum sits at offset 6 of the UDP header, after 20 bytes of IPv4 header. Zero there
  // says that the sender computed none; an adjusted value would make receivers verify a sum that
  // was never right.
  p[26] = p[27] = 0;
  RewriteIPv4(p, *ParseIPv4(p), AP("9.9.9.9:1"), AP("8.8.8.8:2"));
  EXPECT_EQ(p[26], 0);
  EXPECT_EQ(p[27], 0);
  EXPECT_EQ(InternetChecksum(std::span(p).first(20)), 0);
}

TEST(RewriteIPv4, LaterFragmentChangesOnlyAddresses) {
  auto p = BuildUDPv4(AP("1.2.3.4:5"), AP("5.6.7.8:9"), base::Bytes(16, 0xee));
  // The offset field counts units of 8 bytes. The header checksum is not renewed here, so the last
  // check holds only if the rewrite computes it afresh rather than adjusting the old one.
  p[6] = 0x00;
  p[7] = 0x02;  // offset 16 bytes
  // After the header, a later fragment carries data from the middle of a datagram, so ports
  // written there would corrupt it.
  const base::Bytes body(p.begin() + 20, p.end());
  RewriteIPv4(p, *ParseIPv4(p), AP("9.9.9.9:1"), AP("8.8.8.8:2"));
  EXPECT_EQ(base::Bytes(p.begin() + 20, p.end()), body);
  EXPECT_EQ(ParseIPv4(p)->src, A4("9.9.9.9"));
  EXPECT_EQ(InternetChecksum(std::span(p).first(20)), 0);
}

TEST(ParseIPv4, RejectsMalformedPackets) {
  const base::Bytes good = BuildUDPv4(AP("1.2.3.4:5"), AP("5.6.7.8:9"), base::AsBytes("abc"));
  auto with = [&](size_t at, uint8_t v) {
    base::Bytes p = good;
    p[at] = v;
    return p;
  };
  // `good` has 31 bytes: 20 of IPv4 header, 8 of UDP header, 3 of payload. The low half of byte 0
  // gives the header length in 4-byte words, so 0x44 claims 16 bytes and 0x4f claims 60. Byte 3 is
  // the low byte of the total length.
  struct Case {
    const char* name;
    base::Bytes packet;
  } cases[] = {
      {"short", base::Bytes(good.begin(), good.begin() + 19)},
      {"version 6", with(0, 0x65)},
      {"header below 20", with(0, 0x44)},
      {"header beyond the packet", with(0, 0x4f)},
      {"total beyond the packet", with(3, 200)},
      {"total below the header", with(3, 10)},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseIPv4(c.packet)) << c.name;
  // The unchanged packet has to parse, or the rejections above would prove nothing.
  ASSERT_TRUE(ParseIPv4(good));
}

TEST(ResetFor, AnswersAsRFC9293Says) {
  // Without an ACK flag, the answer acknowledges all the segment occupies, SYN and FIN counting
  // one each: 1000 + 10 + 1 = 1011. With it, the answer starts at the acknowledged number, 77. The
  // builder is given 77 in every row, so the flag must decide, not the field.
  struct Case {
    const char* name;
    uint8_t flags;
    size_t payload;
    uint32_t want_seq, want_ack;
    uint8_t want_flags;
  } cases[] = {
      {"syn", kTcpSyn, 0, 0, 1001, kTcpRst | kTcpAck},
      {"data with fin", kTcpFin | kTcpPsh, 10, 0, 1011, kTcpRst | kTcpAck},
      {"ack", kTcpAck, 5, 77, 0, kTcpRst},
  };
  for (const auto& c : cases) {
    auto seg = BuildTCPv4(AP("100.64.0.2:4000"), AP("1.1.1.1:80"), 1000, 77, c.flags, 100,
                          base::Bytes(c.payload));
    auto ip = *ParseIPv4(seg);
    auto rst = ResetFor(ip, *ParseTCP(seg, ip));
    ASSERT_TRUE(ChecksumsHold(rst)) << c.name;
    auto rip = *ParseIPv4(rst);
    EXPECT_EQ(rip.src, A4("1.1.1.1")) << c.name;
    EXPECT_EQ(rip.dst, A4("100.64.0.2")) << c.name;
    auto t = *ParseTCP(rst, rip);
    EXPECT_EQ(t.ports.src, 80) << c.name;
    EXPECT_EQ(t.ports.dst, 4000) << c.name;
    EXPECT_EQ(t.seq, c.want_seq) << c.name;
    EXPECT_EQ(t.ack, c.want_ack) << c.name;
    EXPECT_EQ(t.flags, c.want_flags) << c.name;
  }
}

TEST(FlowTable, GivesEachFlowItsOwnStackPort) {
  // A flow has two keys: the peer's address and port with the destination, and the peer's address
  // with the stack port. The second lacks the destination, so flows from one peer address need
  // different stack ports.
  detail::FlowTable t;
  auto* first = t.Add(AP("100.64.0.2:5000"), AP("1.1.1.1:80"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->stack_port, 5000);  // the peer's own port when free
  // The same peer port to another destination needs another stack port.
  auto* second = t.Add(AP("100.64.0.2:5000"), AP("2.2.2.2:80"));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->stack_port, 5000);
  // Another peer may use the same number.
  EXPECT_EQ(t.Add(AP("100.64.0.3:5000"), AP("1.1.1.1:80"))->stack_port, 5000);
  EXPECT_EQ(t.FindByStack(second->StackSide()), second);
  EXPECT_EQ(t.FindByPeer(AP("100.64.0.2:5000"), AP("2.2.2.2:80")), second);

  // An unlinked flow keeps its stack port while a new one takes its peer side.
  t.Unlink(first);
  EXPECT_EQ(t.FindByPeer(AP("100.64.0.2:5000"), AP("1.1.1.1:80")), nullptr);
  auto* again = t.Add(AP("100.64.0.2:5000"), AP("1.1.1.1:80"));
  // Port 5000 still belongs to the unlinked flow on the stack side.
  EXPECT_NE(again->stack_port, 5000);
  EXPECT_EQ(t.FindByStack(AP("100.64.0.2:5000")), first);
  t.Remove(first);
  EXPECT_EQ(t.FindByStack(AP("100.64.0.2:5000")), nullptr);
  // Removing the old flow must not erase the peer entry that the newer flow has taken over.
  EXPECT_EQ(t.FindByPeer(AP("100.64.0.2:5000"), AP("1.1.1.1:80")), again);
  EXPECT_EQ(t.Size(), 3u);
}

}  // namespace
}  // namespace tarn::netstack
