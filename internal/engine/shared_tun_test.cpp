/*
 * Exercises the shared adapter from both ends, with packets written as the device would write them
 * and real sockets on this machine as the outside. The filter tests hand crafted packets to Write
 * and look at what reaches a MemAdapter. The sharing tests use SharingPeer, a full network stack
 * behind the adapter, or CraftedPeer, which sends single segments where a handshake has to go
 * wrong. They need an address that sharing may forward to and are skipped without one. Counters
 * change on other threads, so those that lag behind an event are polled with Eventually.
 */
#include "internal/engine/shared_tun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <iostream>
#include <thread>

#include "internal/base/background_test.h"
#include "internal/base/blocking_call_test.h"
#include "internal/base/json.h"
#include "internal/netstack/errors.h"
#include "internal/netstack/ipv4.h"
#include "internal/netstack/link_test.h"
#include "internal/wireguard/fakes_test.h"

namespace tarn::engine {
namespace {

using namespace std::chrono_literals;
using netstack::BuildTCPv4;
using netstack::BuildUDPv4;
using netstack::kTcpAck;
using netstack::kTcpRst;
using netstack::kTcpSyn;
using netstack::testing::A4;
using netstack::testing::AP;
using wireguard::testing::MemAdapter;

using base::testing::Bg;
const net::Prefix kMesh = *net::ParsePrefix("100.64.0.0/10");
const net::Addr kLocal = A4("100.64.0.1");

// Starts from a UDP packet and turns it into an echo request: byte 9 is the protocol (1 is ICMP)
// and byte 20, the first after the 20-byte IPv4 header, is the ICMP type (8). The checksums stay
// those of the UDP packet.
base::Bytes Icmp(const char* src, const char* dst) {
  auto p = BuildUDPv4({A4(src), 0}, {A4(dst), 0}, base::Bytes(8));
  p[9] = 1;
  p[20] = 8;
  return p;
}

// Bytes 6 and 7 hold the fragment flags and the 13-bit offset in units of 8 bytes. 0x20 0x00 sets
// more-fragments at offset 0, a first fragment that still has its ports; 0x00 0x10 is offset 16,
// or byte 128, a later fragment in which no ports can be read.
base::Bytes WithFragment(base::Bytes p, uint8_t b6, uint8_t b7) {
  p[6] = b6;
  p[7] = b7;
  return p;
}

// A 40-byte IPv6 header and 8 bytes of payload: version 6 in the first half-byte, payload length 8
// in bytes 4 and 5, next header 17 (UDP). Both addresses stay zero.
base::Bytes IPv6Packet() {
  base::Bytes p(48);
  p[0] = 0x60;
  p[5] = 8;
  p[6] = 17;
  return p;
}

// What a case expects to see: the packet at the inner adapter, nothing at all, or no packet but
// rx_bytes grown by its length.
enum class Want { kPass, kDrop, kShare };

struct Case {
  const char* name;
  base::Bytes packet;
  bool sharing;
  Want want;
};

TEST(SharedTUN, FiltersWhatPeersSend) {
  const char* guest = "100.64.0.9";
  const char* mapped_guest = "100.64.0.10";
  const char* peer = "100.64.0.2";
  auto tcp = [](const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags) {
    return BuildTCPv4({A4(src), sport}, {A4(dst), dport}, 1, 1, flags, 100);
  };
  // The guest cases come in near pairs. From port 41823 to port 445 a SYN is dropped, while a SYN
  // with ACK from 41823 to 50000 passes, because the second can only answer a connection that this
  // PC opened.
  const Case cases[] = {
      {"guest to the remote-desktop port", tcp(guest, 50000, "100.64.0.1", 41823, kTcpSyn), false,
       Want::kPass},
      {"guest to another port", tcp(guest, 50000, "100.64.0.1", 445, kTcpSyn), false, Want::kDrop},
      {"guest ping", Icmp(guest, "100.64.0.1"), false, Want::kPass},
      {"guest udp", BuildUDPv4({A4(guest), 5000}, AP("100.64.0.1:41823"), base::Bytes(4)), false,
       Want::kDrop},
      {"guest to another address, sharing on", tcp(guest, 50000, "203.0.113.1", 41823, kTcpAck),
       true, Want::kDrop},
      {"guest to another node", tcp(guest, 50000, "100.64.0.2", 41823, kTcpAck), false,
       Want::kDrop},
      {"answer from the guest port", tcp(guest, 41823, "100.64.0.1", 50000, kTcpAck), false,
       Want::kPass},
      {"syn-ack from the guest port", tcp(guest, 41823, "100.64.0.1", 50000, kTcpSyn | kTcpAck),
       false, Want::kPass},
      // A guest may not open connections to other ports by sending from the guest port.
      {"syn from the guest port", tcp(guest, 41823, "100.64.0.1", 445, kTcpSyn), false,
       Want::kDrop},
      {"syn from the guest port to itself", tcp(guest, 41823, "100.64.0.1", 41823, kTcpSyn), false,
       Want::kPass},
      {"later fragment", WithFragment(tcp(guest, 50000, "100.64.0.1", 41823, kTcpAck), 0x00, 0x10),
       false, Want::kDrop},
      {"first fragment", WithFragment(tcp(guest, 50000, "100.64.0.1", 41823, kTcpAck), 0x20, 0x00),
       false, Want::kPass},
      {"guest given as mapped address", tcp(mapped_guest, 50000, "100.64.0.1", 445, kTcpSyn), false,
       Want::kDrop},
      {"too short", base::Bytes(19, 0x45), false, Want::kDrop},
      {"ipv6", IPv6Packet(), true, Want::kPass},
      {"peer to this node", tcp(peer, 50000, "100.64.0.1", 445, kTcpSyn), false, Want::kPass},
      {"peer to public, sharing off", tcp(peer, 50000, "203.0.113.1", 80, kTcpAck), false,
       Want::kDrop},
      {"peer to public, sharing on", tcp(peer, 50000, "203.0.113.1", 80, kTcpAck), true,
       Want::kShare},
      {"peer to multicast", tcp(peer, 50000, "224.0.0.251", 80, kTcpAck), true, Want::kDrop},
      {"peer to link-local", tcp(peer, 50000, "169.254.1.1", 80, kTcpAck), true, Want::kDrop},
      {"peer to loopback", tcp(peer, 50000, "127.0.0.1", 80, kTcpAck), true, Want::kDrop},
      {"peer to unspecified", tcp(peer, 50000, "0.0.0.0", 80, kTcpAck), true, Want::kDrop},
      {"peer to another node", tcp(peer, 50000, "100.64.0.3", 80, kTcpAck), true, Want::kDrop},
      {"outside source to public", tcp("192.168.1.5", 50000, "203.0.113.1", 80, kTcpAck), true,
       Want::kDrop},
  };
  auto inner = std::make_shared<MemAdapter>();
  auto tun = *NewSharedTUN(inner, kLocal, kMesh, 1420, nullptr);
  tun->SetGuests(41823, {A4(guest), *net::ParseAddr("::ffff:100.64.0.10")});
  for (const auto& c : cases) {
    tun->SetEnabled(c.sharing);
    const uint64_t rx = tun->Stats().rx_bytes;
    base::Bytes buf(16 + c.packet.size());
    std::copy(c.packet.begin(), c.packet.end(), buf.begin() + 16);
    std::span<uint8_t> one[] = {buf};
    auto n = tun->Write(one, 16);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(*n, 1u) << c.name;
    // A packet that must pass gets up to 2 seconds to arrive; for the others 30 ms of silence is
    // taken as proof, which keeps the table fast.
    auto written = inner->Await(c.want == Want::kPass ? 2000ms : 30ms);
    EXPECT_EQ(written.empty(), c.want != Want::kPass) << c.name;
    if (c.want == Want::kPass) {
      EXPECT_EQ(written, c.packet) << c.name;
    }
    EXPECT_EQ(tun->Stats().rx_bytes - rx, c.want == Want::kShare ? c.packet.size() : 0u) << c.name;
  }
  tun->Close();
}

// Two of the four packets go to another node and are dropped, yet Write reports 4, since its
// result counts handled packets and not passed ones.
TEST(SharedTUN, PassesABatchInOneWriteAndCountsDropsAsHandled) {
  auto inner = std::make_shared<MemAdapter>();
  auto tun = *NewSharedTUN(inner, kLocal, kMesh, 1420, nullptr);
  auto to_us = BuildUDPv4(AP("100.64.0.2:1"), AP("100.64.0.1:2"), base::AsBytes("a"));
  auto elsewhere = BuildUDPv4(AP("100.64.0.2:1"), AP("100.64.0.3:2"), base::AsBytes("b"));
  std::vector<base::Bytes> packets = {elsewhere, to_us, elsewhere, to_us};
  std::vector<std::span<uint8_t>> bufs(packets.begin(), packets.end());
  EXPECT_EQ(*tun->Write(bufs, 0), 4u);
  EXPECT_EQ(inner->Await(), to_us);
  EXPECT_EQ(inner->Await(), to_us);
  EXPECT_TRUE(inner->Await(50ms).empty());
  // With nothing left to pass, Write skips the inner adapter and still reports 1.
  std::vector<std::span<uint8_t>> dropped(packets.begin(), packets.begin() + 1);
  EXPECT_EQ(*tun->Write(dropped, 0), 1u);
  EXPECT_TRUE(inner->Await(50ms).empty());
}

// An inner adapter whose close fails.
class FailingClose : public MemAdapter {
 public:
  // The real close runs first, so that the inner Read ends and the task can finish; only the
  // result is replaced by an error.
  base::Result<void> Close() override {
    (void)MemAdapter::Close();
    return base::Fail(base::Error("tun: close: device busy"));
  }
};

TEST(SharedTUN, ReadsWhatTheSystemSendsWithoutLosingAny) {
  auto inner = std::make_shared<FailingClose>();
  auto tun = *NewSharedTUN(inner, kLocal, kMesh, 1420, nullptr);
  EXPECT_EQ(tun->BatchSize(), inner->BatchSize());
  // More than the queue holds: the inner reader waits rather than dropping.
  const size_t count = 1500;
  // The destination port carries the packet's number, 1 to 1500, so the loop below can tell a
  // lost, doubled or reordered packet.
  for (size_t i = 0; i < count; ++i) {
    inner->Inject(
        BuildUDPv4(AP("100.64.0.1:1"), {A4("100.64.0.2"), uint16_t(i + 1)}, base::Bytes(100)));
  }
  // Read in batches of three: every packet once, in order.
  std::vector<base::Bytes> storage(3, base::Bytes(1500));
  std::vector<std::span<uint8_t>> three(storage.begin(), storage.end());
  size_t sizes[3];
  for (size_t next = 0; next < count;) {
    auto n = tun->Read(three, sizes, 10);
    ASSERT_TRUE(n);
    ASSERT_GE(*n, 1u);
    ASSERT_LE(*n, 3u);
    for (size_t k = 0; k < *n; ++k, ++next) {
      // 20 bytes of IPv4 header, 8 of UDP header and 100 of data.
      ASSERT_EQ(sizes[k], 128u);
      const auto packet = std::span(storage[k]).subspan(10, sizes[k]);
      auto ip = *netstack::ParseIPv4(packet);
      ASSERT_EQ(netstack::ParsePorts(packet, ip)->dst, next + 1);
    }
  }
  base::Bytes buf(1500);
  std::span<uint8_t> one[] = {buf};
  size_t size = 0;
  // A packet longer than the room is cut to it.
  inner->Inject(base::Bytes(300, 0x45));
  // 110 bytes less the offset of 10 leave room for 100 of the packet's 300 bytes.
  base::Bytes small(110);
  std::span<uint8_t> tiny[] = {small};
  ASSERT_EQ(*tun->Read(tiny, std::span(&size, 1), 10), 1u);
  EXPECT_EQ(size, 100u);

  // The queue is empty by now, so this Read can only wait; Close has to wake it with
  // ErrAdapterClosed.
  base::testing::BlockingCall blocked([&] { return tun->Read(one, std::span(&size, 1), 10); });
  ASSERT_TRUE(blocked.AwaitBlocked());
  auto closed = tun->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "tun: close: device busy");
  auto r = blocked.Get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), wireguard::ErrAdapterClosed));
  // The inner adapter's error was returned by the first Close; a later one does nothing and
  // succeeds.
  EXPECT_TRUE(tun->Close());
}

TEST(ShareStats, JsonKeys) {
  ShareStats s{2, 7, 1000, 2000};
  EXPECT_EQ(base::json::Encode(s), R"({"flows":2,"total":7,"rx_bytes":1000,"tx_bytes":2000})");
}

// An address of this machine that is neither loopback nor link-local, so that sharing may
// forward to it while the traffic stays on the machine.
std::optional<net::Addr> HostAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<net::Addr> found;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // An interface may have no address at all, so ifa_addr is tested for null before its family is
    // read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
      continue;
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    auto a = net::Addr::FromBytes({reinterpret_cast<uint8_t*>(&in->sin_addr), 4});
    if (Forwardable(a, kMesh)) found = a;
  }
  freeifaddrs(list);
  return found;
}

// A system socket bound to the host address.
struct HostSocket {
  // With port 0 the kernel picks a free port at bind, and getsockname reads it back into addr.
  // Failures are kept in ok and not raised, so a caller can leave out a row when its port cannot
  // be bound.
  HostSocket(int type, const net::Addr& host, uint16_t port = 0, int backlog = 8) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, host.Bytes().data(), 4);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (type == SOCK_STREAM) ok = ok && ::listen(fd, backlog) == 0;
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = {host, ntohs(sa.sin_port)};
  }
  ~HostSocket() { ::close(fd); }
  int fd = -1;
  bool ok = false;
  net::AddrPort addr;
};

// The condition is tried once more after the deadline, so a thread that slept past it does not
// report a failure for something that has become true.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A peer (its own stack, 100.64.0.2) whose packets reach the shared adapter as the device
// would write them, and which receives what the adapter gives the device.
struct SharingPeer {
  // Two one-way paths join the peer's stack to the adapter: to_tun carries its packets into Write,
  // and the reader thread takes those of Read and injects them into the stack. Both hold the
  // adapter by shared_ptr.
  explicit SharingPeer(SharedTUNOptions options = {}) {
    inner = std::make_shared<MemAdapter>();
    tun = *NewSharedTUN(inner, kLocal, kMesh, 1420, nullptr, options);
    tun->SetEnabled(true);
    to_tun = std::make_unique<netstack::testing::Pump>([t = tun](base::Bytes p) {
      std::span<uint8_t> one[] = {p};
      (void)t->Write(one, 0);
    });
    peer = *netstack::Interface::Create({A4("100.64.0.2"), 1420, to_tun->Output()});
    net = std::make_shared<netstack::Network>(peer);
    reader = std::thread([t = tun, p = peer] {
      base::Bytes buf(2000);
      std::span<uint8_t> one[] = {buf};
      size_t size = 0;
      while (t->Read(one, std::span(&size, 1), 0)) p->Inject(std::span(buf).first(size));
    });
  }
  // Closing the adapter first is what makes Read fail and the reader leave its loop; a join before
  // it would wait for ever.
  ~SharingPeer() {
    (void)tun->Close();
    reader.join();
    peer->Close();
  }
  std::shared_ptr<MemAdapter> inner;
  std::shared_ptr<SharedTUN> tun;
  std::unique_ptr<netstack::testing::Pump> to_tun;
  std::shared_ptr<netstack::Interface> peer;
  std::shared_ptr<netstack::Network> net;
  std::thread reader;
};

TEST(SharedTUN, ForwardsTcpToTheOutsideAndCounts) {
  auto host = HostAddress();
  if (!host) GTEST_SKIP() << "no non-loopback address on this machine";
  HostSocket server(SOCK_STREAM, *host);
  ASSERT_TRUE(server.ok);
  const size_t up = 1 << 20, down = 300000;
  // Reads until the peer's end of stream before it answers, so the test passes only when
  // CloseWrite crosses the adapter and the other direction stays open afterwards.
  auto serving = std::async([&] {
    const int c = ::accept(server.fd, nullptr, nullptr);
    size_t got = 0;
    std::vector<char> buf(65536);
    for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) got += size_t(n);
    std::vector<char> answer(down, 'x');
    for (size_t sent = 0; sent < down;)
      sent += size_t(::write(c, answer.data() + sent, down - sent));
    ::close(c);
    return got;
  });
  SharingPeer p;
  auto [ctx, cancel] = base::WithTimeout(Bg(), 10s);
  auto stream = p.net->DialTCP(ctx, server.addr);
  cancel();
  ASSERT_TRUE(stream) << stream.error().Text();
  // The dial can return before the flow's task has raised the counter, so the value is awaited.
  EXPECT_TRUE(Eventually([&] { return p.tun->Stats().flows == 1; }));
  ASSERT_TRUE((*stream)->Write(Bg(), base::Bytes(up, 'u')));
  ASSERT_TRUE((*stream)->CloseWrite());
  size_t received = 0;
  base::Bytes buf(65536);
  while (auto n = (*stream)->Read(Bg(), buf)) {
    if (*n == 0) break;
    received += *n;
  }
  EXPECT_EQ(received, down);
  EXPECT_EQ(serving.get(), up);
  (*stream)->Close();
  EXPECT_TRUE(Eventually([&] { return p.tun->Stats().flows == 0; }));
  // With segments of 1380 bytes, 1420 less 40 for headers, the 1,048,576 bytes up need at least
  // 759 packets, so rx_bytes must exceed them by more than 759 x 40 = 30,360. The payload is
  // counted both in Write, as part of its packets, and in CopyTCP, so the true value is far
  // higher. tx_bytes counts copied bytes alone and equals the answer exactly.
  const ShareStats s = p.tun->Stats();
  EXPECT_EQ(s.total, 1);
  EXPECT_EQ(s.tx_bytes, down);
  // The flow's bytes plus every packet's full length.
  EXPECT_GT(s.rx_bytes, up + 40 * (up / 1380));
  EXPECT_TRUE(p.inner->Await(20ms).empty());
}

// Flows that open and close between two reads of the counters are counted all the same:
// total counts each flow before it carries its first byte.
TEST(SharedTUN, ShortFlowsAreEachCountedBeforeTheyCarryData) {
  auto host = HostAddress();
  if (!host) GTEST_SKIP() << "no non-loopback address on this machine";
  HostSocket server(SOCK_STREAM, *host, 0, 64);
  ASSERT_TRUE(server.ok);
  constexpr int kFlows = 20;
  auto serving = std::async([&] {
    for (int i = 0; i < kFlows; ++i) {
      const int c = ::accept(server.fd, nullptr, nullptr);
      if (c < 0) return;
      (void)::write(c, "x", 1);
      ::close(c);
    }
  });
  SharingPeer p;
  for (int i = 0; i < kFlows; ++i) {
    auto [ctx, cancel] = base::WithTimeout(Bg(), 10s);
    auto stream = p.net->DialTCP(ctx, server.addr);
    cancel();
    ASSERT_TRUE(stream) << stream.error().Text();
    base::Bytes buf(4);
    auto n = (*stream)->Read(Bg(), buf);
    ASSERT_TRUE(n && *n == 1) << i;
    // The answer came through the flow, so the flow is counted already.
    EXPECT_EQ(p.tun->Stats().total, i + 1);
    (*stream)->Close();
  }
  serving.get();
  EXPECT_TRUE(Eventually([&] { return p.tun->Stats().flows == 0; }));
  EXPECT_EQ(p.tun->Stats().total, kFlows);
}

TEST(SharedTUN, DestinationThatRefusesOrStaysSilentResetsThePeer) {
  auto host = HostAddress();
  if (!host) GTEST_SKIP() << "no non-loopback address on this machine";
  net::AddrPort refusing;
  {
    HostSocket probe(SOCK_STREAM, *host);
    refusing = probe.addr;
  }
  // A listener whose queue is full drops new SYNs: its dials never answer.
  HostSocket silent(SOCK_STREAM, *host, 0, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(silent.addr.Port());
    std::memcpy(&sa.sin_addr, host->Bytes().data(), 4);
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // Full once a connection waits in the queue: a listener's own counts are its queue's length
  // and its backlog.
  ASSERT_TRUE(Eventually([&] {
    // For a listening socket Linux reports the queue's length in tcpi_unacked and the backlog in
    // tcpi_sacked. With a backlog of 0 a single waiting connection makes it 1 > 0, which is full.
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(silent.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
           info.tcpi_unacked > info.tcpi_sacked;
  })) << "the listener's queue never filled";

  SharedTUNOptions options;
  // The silent destination runs into this limit; with the default it would take 15 seconds.
  options.dial_limit = 500ms;
  SharingPeer p(options);
  // Refusal and silence end alike for the peer: HandleTCP resets the request when the dial fails
  // for either reason.
  for (const auto& to : {refusing, silent.addr}) {
    auto [ctx, cancel] = base::WithTimeout(Bg(), 10s);
    auto r = p.net->DialTCP(ctx, to);
    cancel();
    ASSERT_FALSE(r) << to.String();
    EXPECT_TRUE(base::Is(r.error(), netstack::ErrConnectionRefused)) << r.error().Text();
  }
  EXPECT_EQ(p.tun->Stats().total, 0);
  EXPECT_EQ(p.tun->Stats().flows, 0);
  for (int fd : fillers) ::close(fd);
}

// Whether the descriptor becomes readable within the limit.
bool ReadableWithin(int fd, std::chrono::milliseconds limit) {
  // poll also returns 1 for a hang-up or an error, so a closed connection counts as readable; a
  // listening socket is readable when a connection waits to be accepted.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(limit.count())) == 1;
}

// A peer made of crafted packets: what it sends reaches the shared adapter as the device
// would write it, and the TCP segments the adapter gives the device are kept for the test.
struct CraftedPeer {
  // The thread starts in the body, after mu, cv and received have been constructed, although
  // reader is declared before them.
  explicit CraftedPeer(SharedTUNOptions options) {
    tun = *NewSharedTUN(std::make_shared<MemAdapter>(), kLocal, kMesh, 1420, nullptr, options);
    tun->SetEnabled(true);
    reader = std::thread([this] {
      base::Bytes buf(2000);
      std::span<uint8_t> one[] = {buf};
      size_t size = 0;
      while (tun->Read(one, std::span(&size, 1), 0)) {
        std::lock_guard l(mu);
        received.emplace_back(buf.begin(), buf.begin() + ptrdiff_t(size));
        cv.notify_all();
      }
    });
  }
  ~CraftedPeer() {
    (void)tun->Close();
    reader.join();
  }
  void Send(base::Bytes packet) {
    std::span<uint8_t> one[] = {packet};
    ASSERT_TRUE(tun->Write(one, 0));
  }
  // The first segment to `to` with all of `flags` set that arrives within the limit.
  std::optional<netstack::TCPHeader> AwaitSegment(const net::AddrPort& to, uint8_t flags,
                                                  std::chrono::milliseconds limit = 10s) {
    // next survives from call to call and moves past the match, so a segment is looked at once:
    // waiting for a later one also discards what came before it.
    std::unique_lock l(mu);
    std::optional<netstack::TCPHeader> found;
    cv.wait_for(l, limit, [&] {
      for (; !found && next < received.size(); ++next) {
        auto ip = netstack::ParseIPv4(received[next]);
        auto tcp = ip ? netstack::ParseTCP(received[next], *ip) : std::nullopt;
        if (tcp && ip->dst == to.Addr() && tcp->ports.dst == to.Port() &&
            (tcp->flags & flags) == flags) {
          found = tcp;
        }
      }
      return found.has_value();
    });
    return found;
  }

  std::shared_ptr<SharedTUN> tun;
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Bytes> received;
  size_t next = 0;
};

// The peer's side of a flow fails after the outside dial succeeded: the outside connection
// is closed at once (long before the peer's own limit when that is not what ended it), and
// the peer is reset unless it reset the flow itself.
TEST(SharedTUN, PeerSideFailingAfterTheDialClosesTheOutsideAndResetsThePeer) {
  auto host = HostAddress();
  if (!host) GTEST_SKIP() << "no non-loopback address on this machine";
  HostSocket server(SOCK_STREAM, *host);
  ASSERT_TRUE(server.ok);
  // kPeerSilent needs no step of its own below: leaving the SYN-ACK unanswered is the failure.
  enum class Failure { kStackDropsTheSyn, kPeerSilent, kPeerResets };
  struct Row {
    const char* name;
    Failure failure;
    base::Duration accept_limit;
    bool peer_reset;  // the peer must see a reset
  } rows[] = {
      {"the stack drops the peer's SYN", Failure::kStackDropsTheSyn, 60s, true},
      {"the peer's handshake outlives its limit", Failure::kPeerSilent, 300ms, true},
      {"the peer resets during its handshake", Failure::kPeerResets, 60s, false},
  };
  uint16_t port = 41000;
  for (const auto& row : rows) {
    SharedTUNOptions options;
    options.accept_limit = row.accept_limit;
    CraftedPeer p(options);
    const net::AddrPort peer(A4("100.64.0.2"), ++port);
    base::Bytes syn = BuildTCPv4(peer, server.addr, 1000, 0, kTcpSyn, 65535);
    // Byte 36 is 20 of IPv4 header plus 16, the first byte of the TCP checksum. The filter still
    // shares the packet, so the outside dial happens, and the request then fails in Accept.
    if (row.failure == Failure::kStackDropsTheSyn) syn[36] ^= 0xff;  // the TCP checksum fails
    p.Send(syn);
    ASSERT_TRUE(ReadableWithin(server.fd, 10s)) << row.name << ": the outside dial never came";
    const int outside = ::accept(server.fd, nullptr, nullptr);
    ASSERT_GE(outside, 0) << row.name;
    if (row.failure == Failure::kPeerResets) {
      auto synack = p.AwaitSegment(peer, kTcpSyn | kTcpAck);
      ASSERT_TRUE(synack) << row.name;
      // The SYN took sequence number 1000, so the reset carries 1001 and acknowledges the SYN-ACK
      // at seq + 1; a reset with another number could be ignored.
      p.Send(BuildTCPv4(peer, server.addr, 1001, synack->seq + 1, kTcpRst, 0));
    }
    // Closed at once: well within the 60 s limit where that did not end the flow.
    EXPECT_TRUE(ReadableWithin(outside, 10s)) << row.name << ": the outside connection stays open";
    char byte;
    // 0 is an orderly end and -1 a reset; either shows the outside connection closed, while a
    // positive count would be data nobody sent.
    EXPECT_LE(::read(outside, &byte, 1), 0) << row.name;
    ::close(outside);
    if (row.peer_reset) {
      EXPECT_TRUE(p.AwaitSegment(peer, kTcpRst)) << row.name;
    }
    EXPECT_EQ(p.tun->Stats().total, 0) << row.name;
    EXPECT_EQ(p.tun->Stats().flows, 0) << row.name;
  }
}

// Write drops the peer's SYN when sharing is off, so no reset comes back and the dial ends by its
// own 300 ms deadline.
TEST(SharedTUN, SharingOffForwardsNothing) {
  auto host = HostAddress();
  if (!host) GTEST_SKIP() << "no non-loopback address on this machine";
  HostSocket server(SOCK_STREAM, *host);
  SharingPeer p;
  p.tun->SetEnabled(false);
  EXPECT_FALSE(p.tun->Enabled());
  auto [ctx, cancel] = base::WithTimeout(Bg(), 300ms);
  auto r = p.net->DialTCP(ctx, server.addr);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_EQ(p.tun->Stats().total, 0);
}

TEST(SharedTUN, UdpFlowsEndAfterTheirIdleTime) {
  auto host = HostAddress();
  if (!host) GTEST_SKIP() << "no non-loopback address on this machine";
  // The times are the defaults of SharedTUNOptions: 20 s for port 53, 120 s for other ports.
  struct Row {
    uint16_t port;  // 0: any free port
    base::Duration idle;
  } rows[] = {{53, 20s}, {0, 120s}};
  for (const auto& row : rows) {
    HostSocket target(SOCK_DGRAM, *host, row.port);
    if (!target.ok) {
      std::cerr << "UDP port " << row.port << " of " << host->String()
                << " is busy: row left out\n";
      continue;
    }
    // Declared before the peer so that it is destroyed after it, because the flows keep a
    // reference to the clock.
    base::FakeClock clock;
    SharedTUNOptions options;
    options.clock = &clock;
    SharingPeer p(options);
    auto client = *p.net->DialUDP(target.addr);
    ASSERT_TRUE(client->Write(base::AsBytes("query")));
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // from receives the address of the adapter's outside socket, and the answer must go there
    // because that socket is connected to target and takes datagrams from it alone.
    ASSERT_EQ(::recvfrom(target.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len),
              5);
    ASSERT_EQ(::sendto(target.fd, "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), len), 6);
    base::Bytes got(64);
    auto answer = client->ReadFrom(Bg(), got);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->from, target.addr);
    ASSERT_TRUE(Eventually([&] { return p.tun->Stats().flows == 1; })) << row.port;
    EXPECT_EQ(p.tun->Stats().tx_bytes, 6u);
    // Both directions wait with the idle time; the flow lives until it has passed.
    ASSERT_TRUE(clock.AwaitPending(2));
    // For port 53 this moves the clock 19 s, one short of the limit, and the next step reaches 20
    // s. The real sleep gives a flow that ends too early time to show it.
    clock.Advance(row.idle - 1s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(p.tun->Stats().flows, 1) << row.port;
    clock.Advance(1s);
    EXPECT_TRUE(Eventually([&] { return p.tun->Stats().flows == 0; })) << row.port;
    EXPECT_EQ(p.tun->Stats().total, 1);
  }
}

// Takes one connection on the socket and reads it until the other side closes it; the
// future is ready then.
std::future<void> ReadUntilClosed(const HostSocket& server) {
  // The task copies only the descriptor, so the HostSocket must outlive it. A future from
  // std::async waits in its destructor, so each test has to let the connection end.
  return std::async(std::launch::async, [fd = server.fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    char b[16];
    while (::read(c, b, sizeof b) > 0) {
    }
    ::close(c);
  });
}

TEST(SharedTUN, ClosingEndsForwardedFlows) {
  auto host = HostAddress();
  if (!host) GTEST_SKIP() << "no non-loopback address on this machine";
  HostSocket server(SOCK_STREAM, *host);
  auto serving = ReadUntilClosed(server);
  auto p = std::make_unique<SharingPeer>();
  auto stream = *p->net->DialTCP(Bg(), server.addr);
  ASSERT_TRUE(Eventually([&] { return p->tun->Stats().flows == 1; }));
  auto tun = p->tun;
  ASSERT_TRUE(tun->Close());
  EXPECT_TRUE(Eventually([&] { return tun->Stats().flows == 0; }));
  serving.get();  // the outside connection was closed too
}

// Switching sharing off ends the flows it carries: an outside sender that goes on sending no
// longer reaches the peer, and an open TCP flow ends. Switched on again, new flows go out.
TEST(SharedTUN, SwitchingSharingOffEndsItsFlows) {
  auto host = HostAddress();
  if (!host) GTEST_SKIP() << "no non-loopback address on this machine";
  HostSocket target(SOCK_DGRAM, *host);
  HostSocket server(SOCK_STREAM, *host);
  auto serving = ReadUntilClosed(server);
  SharingPeer p;
  auto client = *p.net->DialUDP(target.addr);
  ASSERT_TRUE(client->Write(base::AsBytes("hello")));
  char buf[64];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ASSERT_EQ(::recvfrom(target.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len),
            5);
  auto stream = *p.net->DialTCP(Bg(), server.addr);
  ASSERT_TRUE(Eventually([&] { return p.tun->Stats().flows == 2; }));

  p.tun->SetEnabled(false);
  EXPECT_TRUE(Eventually([&] { return p.tun->Stats().flows == 0; }));
  serving.get();  // the outside connection was closed
  // Taken once flows is 0, when no copy is left that could still add to it.
  const uint64_t tx = p.tun->Stats().tx_bytes;
  // The target socket is not connected, so Linux does not report the closed port as an error on
  // later sends and each returns 4.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(::sendto(target.fd, "more", 4, 0, reinterpret_cast<sockaddr*>(&from), len), 4);
  }
  auto [ctx, cancel] = base::WithTimeout(Bg(), 300ms);
  base::Bytes got(64);
  EXPECT_FALSE(client->ReadFrom(ctx, got)) << "a datagram reached the peer after sharing off";
  cancel();
  EXPECT_EQ(p.tun->Stats().tx_bytes, tx);

  p.tun->SetEnabled(true);
  // SetEnabled(false) has put a fresh round in place, so a flow dialled now does not start out
  // cancelled.
  auto again = *p.net->DialUDP(target.addr);
  ASSERT_TRUE(again->Write(base::AsBytes("again")));
  EXPECT_EQ(::recvfrom(target.fd, buf, sizeof buf, 0, nullptr, nullptr), 5);
  EXPECT_TRUE(Eventually([&] { return p.tun->Stats().flows == 1; }));
}

}  // namespace
}  // namespace tarn::engine
