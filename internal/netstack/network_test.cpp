/*
 * Runs connections and datagrams through interfaces inside one process. Some tests join two
 * interfaces with a Wire, whose pump threads carry what one sends to the other; others inject
 * hand-made packets into one interface and look for its answers in a Capture. Accept and DialTCP
 * both wait, so a test that needs both runs Accept through std::async. An address can belong to
 * only one open interface at a time, so tests that add interfaces must not reuse one that is still
 * held.
 */
#include "internal/netstack/network.h"

#include <gtest/gtest.h>

#include <future>
#include <numeric>

#include "internal/base/background_test.h"
#include "internal/base/blocking_call_test.h"
#include "internal/netstack/errors.h"
#include "internal/netstack/ipv4.h"
#include "internal/netstack/link_test.h"
#include "internal/netstack/packet_test.h"

namespace tarn::netstack {
namespace {

using namespace std::chrono_literals;
using testing::A4;
using testing::AP;
using testing::Wire;

using base::testing::Bg;

base::Bytes Pattern(size_t n) {
  base::Bytes b(n);
  // i * 7 alone would repeat every 256 bytes. The second term shifts it, so that a lost or swapped
  // block shows: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 in eight bits.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 251);
  return b;
}

// Reads until the other side ends its stream.
base::Bytes ReadAll(Stream& s) {
  base::Bytes all, buf(32 * 1024);
  for (;;) {
    auto n = s.Read(Bg(), buf);
    // A failed read ends the loop too. The result is then short, and the caller's comparison
    // reports it.
    if (!n || *n == 0) return all;
    all.insert(all.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
  }
}

// A listener on b and a connection to it from a.
struct Connected {
  explicit Connected(Wire& w, uint16_t port = 8080) {
    listener = *w.nb->ListenTCP({A4("0.0.0.0"), port});
    // Accept waits for a connection, so it runs beside the dial. The constructor collects its
    // result before returning, which keeps the captured references valid.
    auto accepted = std::async([&] { return listener->Accept(Bg()); });
    client = *w.na->DialTCP(Bg(), listener->Addr());
    server = *accepted.get();
  }
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Stream> client, server;
};

TEST(Stream, MovesMegabytesBothWaysAndHalfCloses) {
  Wire w("10.9.0.1", "10.9.0.2");
  Connected c(w);
  EXPECT_EQ(c.client->RemoteAddr(), AP("10.9.0.2:8080"));
  EXPECT_EQ(c.server->RemoteAddr(), c.client->LocalAddr());

  // Both are far larger than a window, so a Write finishes only while the other side reads. That
  // is why the writers run on threads of their own.
  const base::Bytes up = Pattern(3 << 20), down = Pattern(2 << 20);
  auto sender = std::async([&] {
    EXPECT_TRUE(c.client->Write(Bg(), up));
    EXPECT_TRUE(c.client->CloseWrite());
  });
  // ReadAll returns once CloseWrite has ended the stream, so this also shows that the end comes
  // after all the data.
  EXPECT_EQ(ReadAll(*c.server), up);
  sender.get();
  // The half-closed side still reads what comes back.
  auto back = std::async([&] {
    EXPECT_TRUE(c.server->Write(Bg(), down));
    c.server->Close();
  });
  EXPECT_EQ(ReadAll(*c.client), down);
  back.get();
}

TEST(Stream, DialErrors) {
  Wire w("10.9.1.1", "10.9.1.2");
  // Nothing listens: the reset comes back through the route for replies without connection.
  auto refused = w.na->DialTCP(Bg(), AP("10.9.1.2:81"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrConnectionRefused)) << refused.error().Text();
  // DialTCP puts the operation and address in front, and base::Is above still finds the cause
  // beneath them.
  EXPECT_EQ(refused.error().Text(), "dial tcp 10.9.1.2:81: connection refused");

  // Nobody answers: the context ends the dial.
  w.to_b.Cut(true);
  // What the dialling side sends is now dropped, so neither a handshake nor a reset can come back
  // and only the 200 ms limit ends the dial. The 5 s bound leaves room for a slow machine and
  // still catches a dial that ignores its context.
  auto [ctx, cancel] = base::WithTimeout(Bg(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto silent = w.na->DialTCP(ctx, AP("10.9.1.2:80"));
  cancel();
  ASSERT_FALSE(silent);
  EXPECT_TRUE(base::Is(silent.error(), base::ErrDeadlineExceeded)) << silent.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // CheckRemote refuses this before a packet is sent, so the cut link plays no part.
  auto wrong_family = w.na->DialTCP(Bg(), AP("[fd00::1]:80"));
  ASSERT_FALSE(wrong_family);
  EXPECT_TRUE(base::Is(wrong_family.error(), ErrNetworkUnreachable));
}

TEST(Stream, ContextAndCloseEndWaitingCalls) {
  Wire w("10.9.2.1", "10.9.2.2");
  Connected c(w);
  base::Bytes buf(16);
  // The server has written nothing, so only the context can end this read. The stream must survive
  // that, as the next read waits on it again.
  auto [ctx, cancel] = base::WithTimeout(Bg(), 50ms);
  auto timed = c.client->Read(ctx, buf);
  cancel();
  ASSERT_FALSE(timed);
  EXPECT_TRUE(base::Is(timed.error(), base::ErrDeadlineExceeded));

  base::testing::BlockingCall blocked([&] { return c.client->Read(Bg(), buf); });
  // Makes sure that the read is waiting before Close is called. Otherwise the test might show no
  // more than that reading after a close fails.
  ASSERT_TRUE(blocked.AwaitBlocked());
  c.client->Close();
  auto closed = blocked.Get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrClosed));
  // The other side sees the end.
  EXPECT_EQ(c.server->Read(Bg(), buf).value_or(99), 0u);
}

TEST(Stream, WriteWaitsForTheWindowUntilItsContextEnds) {
  Wire w("10.9.3.1", "10.9.3.2");
  Connected c(w);
  // Nobody reads on the server: the windows fill, and the write waits.
  auto [ctx, cancel] = base::WithTimeout(Bg(), 300ms);
  // 4 MiB has to exceed what both sides buffer together, or the write would succeed. The next test
  // sets the lower bound, 400 KiB taken with no reader, so a change to the buffer sizes has to
  // stay between the two.
  auto r = c.client->Write(ctx, Pattern(4 << 20));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
}

TEST(Stream, ABurstLargerThanTheStacksWindowsIsTakenBeforeAnyRead) {
  Wire w("10.9.3.5", "10.9.3.6");
  Connected c(w);
  // More than lwIP's own 64 KiB windows hold on both sides together: the write completes only
  // when the sender queues more than 64 KiB and the receiver buffers beyond its window.
  const base::Bytes burst = Pattern(400 * 1024);
  // The reading starts only after the write has returned. The limit turns a stalled write into a
  // failure instead of a hang.
  auto [ctx, cancel] = base::WithTimeout(Bg(), 20s);
  EXPECT_TRUE(c.client->Write(ctx, burst));
  cancel();
  ASSERT_TRUE(c.client->CloseWrite());
  EXPECT_EQ(ReadAll(*c.server), burst);
}

TEST(Stream, ClosingWithUnreadDataResetsThePeer) {
  Wire w("10.9.4.1", "10.9.4.2");
  Connected c(w);
  ASSERT_TRUE(c.client->Write(Bg(), Pattern(1000)));
  base::Bytes one(1);
  // Having one byte shows that data has reached the server, and leaves the rest of the 1000
  // unread. Closing then has to answer with a reset, since an orderly end would let the client
  // believe that all of it was read.
  ASSERT_TRUE(c.server->Read(Bg(), one));
  c.server->Close();
  base::Bytes buf(64);
  auto r = c.client->Read(Bg(), buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionReset)) << r.error().Text();
}

TEST(Stream, ClosingTheInterfaceEndsItsConnections) {
  Wire w("10.9.5.1", "10.9.5.2");
  Connected c(w);
  // The only connection was already accepted, so this call waits until the interface closes.
  base::testing::BlockingCall accept([&] { return c.listener->Accept(Bg()); });
  ASSERT_TRUE(accept.AwaitBlocked());
  w.ib->Close();
  base::Bytes buf(8);
  auto on_b = c.server->Read(Bg(), buf);
  ASSERT_FALSE(on_b);
  EXPECT_TRUE(base::Is(on_b.error(), ErrClosed));
  // Get returns only if closing the interface woke the waiting Accept.
  EXPECT_FALSE(accept.Get());
  // The peer was told with a reset.
  auto on_a = c.client->Read(Bg(), buf);
  ASSERT_FALSE(on_a);
  EXPECT_TRUE(base::Is(on_a.error(), ErrConnectionReset)) << on_a.error().Text();
  // The address is the interface's own and passes CheckLocal, so the failure comes from the closed
  // interface.
  EXPECT_FALSE(w.nb->ListenTCP({A4("10.9.5.2"), 9}));
}

TEST(Stream, DialsItsOwnAddress) {
  // There is no output function, so packets have nowhere to go outside. The connection can come
  // about only if the stack loops packets for its own address back to itself.
  auto iface = *Interface::Create({A4("10.9.10.1"), 1420, nullptr});
  Network net(iface);
  auto listener = *net.ListenTCP(AP("0.0.0.0:80"));
  auto accepted = std::async([&] { return listener->Accept(Bg()); });
  auto client = net.DialTCP(Bg(), AP("10.9.10.1:80"));
  ASSERT_TRUE(client) << client.error().Text();
  auto server = *accepted.get();
  ASSERT_TRUE((*client)->Write(Bg(), base::AsBytes("self")));
  base::Bytes buf(8);
  auto n = server->Read(Bg(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + ptrdiff_t(*n)), "self");
}

TEST(Stream, IPv6) {
  // 1280 bytes is the smallest MTU that IPv6 allows on a link.
  Wire w("fd7a:1::1", "fd7a:1::2", 1280);
  Connected c(w, 443);
  auto sender = std::async([&] {
    EXPECT_TRUE(c.client->Write(Bg(), Pattern(200000)));
    EXPECT_TRUE(c.client->CloseWrite());
  });
  EXPECT_EQ(ReadAll(*c.server), Pattern(200000));
  sender.get();
  auto refused = w.na->DialTCP(Bg(), AP("[fd7a:1::2]:444"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrConnectionRefused)) << refused.error().Text();
}

TEST(Listener, AddressRules) {
  Wire w("10.9.6.1", "10.9.6.2");
  auto l = w.nb->ListenTCP(AP("10.9.6.2:7000"));
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->Addr(), AP("10.9.6.2:7000"));
  // An unspecified address means the interface's own, so this asks for the very port that `l`
  // holds.
  auto again = w.nb->ListenTCP(AP("0.0.0.0:7000"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrAddressInUse));
  // This address belongs to the other end of the wire.
  auto foreign = w.nb->ListenTCP(AP("10.9.6.1:7001"));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(base::Is(foreign.error(), ErrAddressNotAvailable));
  auto any_port = w.nb->ListenTCP(AP("0.0.0.0:0"));
  ASSERT_TRUE(any_port);
  EXPECT_NE((*any_port)->Addr().Port(), 0);
  // After a close the port is free again, even with connections waiting out TIME-WAIT.
  {
    Connected c(w, 7002);
    c.client->Close();
    c.server->Close();
    c.listener->Close();
  }
  // Rests on SOF_REUSEADDR, which ListenLocked sets before binding. Without it, lwIP would refuse
  // a port still held by a connection in TIME-WAIT.
  EXPECT_TRUE(w.nb->ListenTCP(AP("0.0.0.0:7002")));
}

TEST(Interface, CreationRules) {
  // An MTU of 0 selects the default.
  auto ok = Interface::Create({A4("10.9.7.1"), 0, nullptr});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->MTU(), 1280);
  // The first row asks for the address that `ok` still holds. The other rows have an unspecified
  // address or an MTU out of range: 1000 is below the 1280 bytes that IPv6 needs, and 70000 is
  // above 65535, the longest IPv4 packet.
  struct Case {
    const char* addr;
    int mtu;
    const base::ErrorKind* kind;
  } cases[] = {
      {"10.9.7.1", 1420, &ErrAddressInUse},   {"0.0.0.0", 1420, &ErrInvalidArgument},
      {"::", 1420, &ErrInvalidArgument},      {"10.9.7.2", 100, &ErrInvalidArgument},
      {"fd00::7", 1000, &ErrInvalidArgument}, {"10.9.7.3", 70000, &ErrInvalidArgument},
  };
  for (const auto& c : cases) {
    auto r = Interface::Create({A4(c.addr), c.mtu, nullptr});
    ASSERT_FALSE(r) << c.addr;
    EXPECT_TRUE(base::Is(r.error(), *c.kind)) << c.addr << ": " << r.error().Text();
  }
  (*ok)->Close();
  // Close alone frees the address, even though `ok` still holds the interface object.
  EXPECT_TRUE(Interface::Create({A4("10.9.7.1"), 0, nullptr}));
}

// Packets the stack sends on one interface, kept for the test.
struct Capture {
  // Guards packets, since the stack may send from another thread than the one waiting in Next.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Bytes> packets;
  Interface::OutputFn Output() {
    // Captures a bare `this`, so declare the Capture before the interface that sends into it; it
    // is then destroyed after it.
    return [this](base::Bytes p) {
      std::lock_guard l(mu);
      packets.push_back(std::move(p));
      cv.notify_all();
    };
  }
  // Takes the oldest packet, or gives nothing once the limit has passed. A check for silence waits
  // out the whole limit, so such calls pass a short one.
  std::optional<base::Bytes> Next(std::chrono::milliseconds limit = 2s) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, limit, [&] { return !packets.empty(); })) return std::nullopt;
    auto p = std::move(packets.front());
    packets.erase(packets.begin());
    return p;
  }
};

base::Bytes EchoRequest(const char* src, const char* dst) {
  // 20 bytes of IPv4 header and 8 of ICMP. 0x45 stands for version 4 and a header of five 4-byte
  // words.
  base::Bytes p(28);
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;
  p[9] = kProtoICMP;
  std::copy_n(A4(src).Bytes().begin(), 4, p.begin() + 12);
  std::copy_n(A4(dst).Bytes().begin(), 4, p.begin() + 16);
  // Summed while the checksum field is still zero, and after all other header fields are set; a
  // field changed later would make the sum wrong.
  const uint16_t ip_sum = InternetChecksum(std::span(p).first(20));
  p[10] = uint8_t(ip_sum >> 8);
  p[11] = uint8_t(ip_sum);
  p[20] = 8;  // echo request
  p[25] = 1;  // id 1
  p[27] = 7;  // seq 7
  // ICMP over IPv4 has no pseudo-header, so the sum covers just the bytes from 20 on.
  const uint16_t sum = InternetChecksum(std::span(p).subspan(20));
  p[22] = uint8_t(sum >> 8);
  p[23] = uint8_t(sum);
  return p;
}

TEST(Interface, AnswersForItselfOnlyAndNeverForwards) {
  Capture out;
  auto iface = *Interface::Create({A4("10.9.8.1"), 1420, out.Output()});
  // Lives in the same stack and listens on port 80, so a stack that took packets for any of its
  // local addresses would give itself away below.
  auto other = *Interface::Create({A4("10.9.8.2"), 1420, nullptr});
  auto listener = *Network(other).ListenTCP(AP("0.0.0.0:80"));

  iface->Inject(EchoRequest("10.9.8.9", "10.9.8.1"));
  auto reply = out.Next();
  ASSERT_TRUE(reply);
  auto ip = ParseIPv4(*reply);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->src, A4("10.9.8.1"));
  EXPECT_EQ(ip->dst, A4("10.9.8.9"));
  EXPECT_EQ((*reply)[20], 0);  // echo reply

  // To the other interface's address, through this one: neither answered nor passed on.
  iface->Inject(EchoRequest("10.9.8.9", "10.9.8.2"));
  iface->Inject(BuildTCPv4(AP("10.9.8.9:5000"), AP("10.9.8.2:80"), 1, 0, kTcpSyn, 1000));
  // One wait covers both packets, the ping and the SYN.
  EXPECT_FALSE(out.Next(200ms));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  // The SYN has not reached the listener silently either.
  EXPECT_FALSE(listener->Accept(ctx));
  cancel();

  // A closed port answers with a reset from this interface's own address.
  iface->Inject(BuildTCPv4(AP("10.9.8.9:5000"), AP("10.9.8.1:80"), 1, 0, kTcpSyn, 1000));
  auto rst = out.Next();
  ASSERT_TRUE(rst);
  auto rip = ParseIPv4(*rst);
  ASSERT_TRUE(rip);
  EXPECT_EQ(rip->src, A4("10.9.8.1"));
  auto tcp = ParseTCP(*rst, *rip);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->flags, kTcpRst | kTcpAck);
  // The SYN had sequence number 1 and occupies one number, so the reset acknowledges 2.
  EXPECT_EQ(tcp->ack, 2u);
}

// Only what the stack serves reaches it, each header within the packet: anything else is
// dropped unanswered (once, a UDP-Lite packet with a coverage beyond its end aborted the
// process inside the stack).
TEST(Interface, HandsTheStackOnlyWhatItServes) {
  using testing::IPv4Packet;
  using testing::IPv6Packet;
  using testing::kProtoICMPv6;
  using testing::Sealed;
  const net::Addr v4 = A4("100.64.0.1"), peer4 = A4("10.0.0.2");
  const net::Addr v6 = A4("fd7a:115c::1"), peer6 = A4("fd7a:115c::2");
  Capture out;
  // Both interfaces send into the same Capture, so each row has to take its answer, or wait out
  // the silence, before the next packet goes in.
  auto iface4 = *Interface::Create({v4, 1420, out.Output()});
  auto iface6 = *Interface::Create({v6, 1420, out.Output()});

  // A TCP SYN to closed port 80 with the given data offset (in words), cut to `size`.
  auto tcp = [](uint8_t offset_words, size_t size = 20) {
    // Source port 0x1388 is 5000, the sequence number 1 and the window 0x1000. The data offset
    // fills the upper half of byte 12: 5 words are the plain 20-byte header, 15 claim 60 bytes,
    // and 4 claim only 16.
    base::Bytes t(20);
    t[0] = 0x13, t[1] = 0x88, t[3] = 80, t[7] = 1;
    t[12] = uint8_t(offset_words << 4);
    t[13] = kTcpSyn;
    t[14] = 0x10;
    t.resize(size);
    return t;
  };
  // A UDP datagram to closed port 5001 whose length field says `length`.
  auto udp = [](uint16_t length, size_t size = 12) {
    // The real size is 12 unless given, 8 of header and 4 of data. A length of 13 thus runs one
    // byte past the end, and 4 is less than the header.
    base::Bytes u(size);
    u[0] = 0x13, u[1] = 0x88, u[2] = 0x13, u[3] = 0x89;
    u[4] = uint8_t(length >> 8), u[5] = uint8_t(length);
    return u;
  };
  // The type is 8 for an IPv4 echo request and 128 for an IPv6 one.
  auto echo = [](uint8_t type, size_t size = 8) {
    base::Bytes e(8);
    e[0] = type;
    e[7] = 1;
    e.resize(size);
    return e;
  };
  base::Bytes udplite = {0x45, 0x00, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x40, 0x88,
                         0x00, 0x00, 0x0a, 0x00, 0x00, 0x02, 0x64, 0x40, 0x00, 0x01,
                         0x13, 0x88, 0x13, 0x89, 0x88, 0x88, 0x00, 0x00};
  base::Bytes v6_options = udp(12);
  // The options are well-formed and followed by a complete datagram, so that row tests that the
  // extension header itself is refused.
  v6_options.insert(v6_options.begin(), {kProtoUDP, 0, 1, 4, 0, 0, 0, 0});  // hop-by-hop
  base::Bytes v6_long = Sealed(IPv6Packet(peer6, v6, kProtoUDP, udp(12)));
  // Byte 5 is the low byte of the payload length: 12 becomes 20 with only 12 bytes there. An IPv6
  // header has no checksum that this could upset.
  v6_long[5] += 8;  // a payload length beyond the packet
  // The answered rows at the end come from the same builders as the dropped ones. tcp(5) gets a
  // reset where tcp(4) and tcp(15) get nothing, so the silence is not the work of a broken
  // builder. UDP to a closed port is answered by ICMP, not by UDP.
  struct Row {
    const char* name;
    base::Bytes packet;
    uint8_t answer;  // the protocol of the answer; 0 when none may come
  } rows[] = {
      {"UDP-Lite with a coverage beyond the packet", Sealed(udplite), 0},
      {"UDP-Lite", Sealed(IPv4Packet(peer4, v4, 136, udp(12))), 0},
      {"IGMP", Sealed(IPv4Packet(peer4, v4, 2, base::Bytes(8))), 0},
      {"an unknown protocol", Sealed(IPv4Packet(peer4, v4, 253, base::Bytes(8))), 0},
      {"TCP shorter than its header", Sealed(IPv4Packet(peer4, v4, kProtoTCP, tcp(5, 12))), 0},
      {"TCP data offset beyond the packet", Sealed(IPv4Packet(peer4, v4, kProtoTCP, tcp(15))), 0},
      {"TCP data offset below the header", Sealed(IPv4Packet(peer4, v4, kProtoTCP, tcp(4))), 0},
      {"UDP length beyond the packet", Sealed(IPv4Packet(peer4, v4, kProtoUDP, udp(13))), 0},
      {"UDP length below its header", Sealed(IPv4Packet(peer4, v4, kProtoUDP, udp(4))), 0},
      {"ICMP shorter than its header", Sealed(IPv4Packet(peer4, v4, kProtoICMP, echo(8, 4))), 0},
      {"IPv6 hop-by-hop options", Sealed(IPv6Packet(peer6, v6, 0, v6_options)), 0},
      {"IPv6 payload beyond the packet", v6_long, 0},
      {"IPv6 ICMP of IPv4", Sealed(IPv6Packet(peer6, v6, kProtoICMP, echo(8))), 0},
      {"IPv6 UDP length beyond the packet", Sealed(IPv6Packet(peer6, v6, kProtoUDP, udp(20))), 0},
      {"IPv6 TCP data offset beyond", Sealed(IPv6Packet(peer6, v6, kProtoTCP, tcp(6))), 0},
      // What the stack serves is still answered.
      {"ping", Sealed(IPv4Packet(peer4, v4, kProtoICMP, echo(8))), kProtoICMP},
      {"TCP to a closed port", Sealed(IPv4Packet(peer4, v4, kProtoTCP, tcp(5))), kProtoTCP},
      {"UDP to a closed port", Sealed(IPv4Packet(peer4, v4, kProtoUDP, udp(12))), kProtoICMP},
      {"IPv6 ping", Sealed(IPv6Packet(peer6, v6, kProtoICMPv6, echo(128))), kProtoICMPv6},
      {"IPv6 TCP to a closed port", Sealed(IPv6Packet(peer6, v6, kProtoTCP, tcp(5))), kProtoTCP},
      {"IPv6 UDP to a closed port", Sealed(IPv6Packet(peer6, v6, kProtoUDP, udp(12))),
       kProtoICMPv6},
  };
  for (const auto& row : rows) {
    (row.packet[0] >> 4 == 4 ? iface4 : iface6)->Inject(row.packet);
    // Silence costs the full wait, so it is kept to 50 ms; an expected answer gets 2 s, which it
    // uses up only on failure.
    auto answer = out.Next(row.answer == 0 ? 50ms : 2s);
    if (row.answer == 0) {
      EXPECT_FALSE(answer) << row.name;
      continue;
    }
    ASSERT_TRUE(answer) << row.name;
    // The protocol is byte 9 of an IPv4 header and the next-header byte 6 of an IPv6 one.
    const uint8_t protocol = (*answer)[0] >> 4 == 4 ? (*answer)[9] : (*answer)[6];
    EXPECT_EQ(protocol, row.answer) << row.name;
  }
}

// An IPv6 datagram in fragments reaches its endpoint whole, in whatever order its fragments
// come, also after many datagrams whose fragments could never make one (a fragment beyond
// the end that a last fragment sets, as four fragments once left unfreed in the stack).
TEST(Interface, PutsIPv6FragmentsTogether) {
  using testing::Fragments6;
  using testing::IPv6Packet;
  const net::Addr self = A4("fd7a:115c::1"), peer = A4("fd7a:115c::2");
  auto iface = *Interface::Create({self, 1420, nullptr});
  auto endpoint = *Network(iface).ListenUDP({net::Addr(), 53});
  // One fragment at 1200 is marked as the last, while another starts at 5120, beyond that end. No
  // further fragment could complete such a datagram, so the stack has to give up its buffers.
  auto hopeless = [&](uint32_t id) {
    for (const auto& [start, more] :
         {std::pair{5120, true}, {1200, false}, {0, true}, {1200, false}}) {
      iface->Inject(testing::Fragment6(peer, self, kProtoUDP, id, start, more, base::Bytes(8)));
    }
  };
  // Different ids make these a hundred separate datagrams. Buffers kept for them would be missing
  // when the real one arrives.
  for (uint32_t id = 0; id < 100; ++id) hopeless(id);

  base::Bytes udp(3000);
  for (size_t i = 0; i < udp.size(); ++i) udp[i] = uint8_t(i * 7);
  // The header goes over the start of the pattern: port 40000 to 53, and a length of 3000 that
  // counts the header too.
  Put16(udp, 0, 40000);
  Put16(udp, 2, 53);
  Put16(udp, 4, uint16_t(udp.size()));
  const base::Bytes whole = testing::Sealed(IPv6Packet(peer, self, kProtoUDP, udp));
  // 1232 and 2464 are multiples of 8, the unit in which IPv6 states fragment offsets.
  std::vector<base::Bytes> fragments = Fragments6(whole, {1232, 2464}, 1000);
  // The last fragment now comes first, so the stack learns where the datagram ends before it has
  // its beginning.
  std::reverse(fragments.begin(), fragments.end());
  for (const base::Bytes& f : fragments) iface->Inject(f);
  base::Bytes got(4000);
  auto [ctx, cancel] = base::WithTimeout(Bg(), 5s);
  auto n = endpoint->Read(ctx, got);
  cancel();
  ASSERT_TRUE(n) << n.error().Text();
  got.resize(*n);
  // Read gives the payload without the 8-byte UDP header, 2992 bytes. The buffer of 4000 is
  // larger, so nothing is cut off.
  EXPECT_EQ(got, base::Bytes(udp.begin() + 8, udp.end()));
}

TEST(UDPConn, DatagramsBothWays) {
  Wire w("10.9.9.1", "10.9.9.2");
  auto server = *w.nb->ListenUDP(AP("0.0.0.0:53"));
  auto client = *w.na->DialUDP(AP("10.9.9.2:53"));
  ASSERT_TRUE(client->Write(base::AsBytes("question")));
  // Smaller than the 8 bytes of "question" on purpose.
  base::Bytes buf(4);
  auto got = server->ReadFrom(Bg(), buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 8u);  // cut to the buffer, the full length reported
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "ques");
  // The client's port was chosen by the stack, so the answer below can only go to the address that
  // came with the datagram.
  EXPECT_EQ(got->from, client->LocalAddr());
  ASSERT_TRUE(server->WriteTo(base::AsBytes("answer"), got->from));
  buf.resize(64);
  auto n = client->Read(Bg(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + ptrdiff_t(*n)), "answer");

  auto [ctx, cancel] = base::WithTimeout(Bg(), 50ms);
  auto idle = client->Read(ctx, buf);
  cancel();
  ASSERT_FALSE(idle);
  EXPECT_TRUE(base::Is(idle.error(), base::ErrDeadlineExceeded));

  // More than a UDP datagram can carry, as its length field has 16 bits.
  auto too_long = client->Write(base::Bytes(70000));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(base::Is(too_long.error(), ErrMessageTooLong));
  server->Close();
  auto closed = server->ReadFrom(Bg(), buf);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrClosed));
}

}  // namespace
}  // namespace tarn::netstack
