/*
 * Tests the forwarder from the peers' side, in two ways. PeerAndForwarder joins a second, real
 * stack to it, so dials, streams and datagrams run end to end; Crafted injects single packets and
 * reads the raw answers. In both, the handlers only put each request in an Inbox, and the test's
 * own thread takes it out and decides, which keeps the handlers from blocking Inject. Absence is
 * tested by waiting a short time and finding nothing.
 */
#include "internal/netstack/forwarder.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "internal/base/background_test.h"
#include "internal/netstack/errors.h"
#include "internal/netstack/ipv4.h"
#include "internal/netstack/link_test.h"

namespace tarn::netstack {
namespace {

using namespace std::chrono_literals;
using testing::A4;
using testing::AP;

using base::testing::Bg;

// A queue of what the handlers were given.
template <class T>
class Inbox {
 public:
  void Put(T v) {
    std::lock_guard l(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  // Returns nullopt when nothing came within the limit, so a short limit serves to check that no
  // request was made.
  std::optional<T> Take(std::chrono::milliseconds limit = 3s) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// The option callbacks capture this, so a Handlers must stay in place and outlive the forwarder
// made from its options.
struct Handlers {
  Inbox<std::shared_ptr<TCPRequest>> tcp;
  Inbox<std::shared_ptr<UDPRequest>> udp;
  Forwarder::Options Options(size_t max_pending = 2048) {
    Forwarder::Options o;
    o.mtu = 1420;
    o.max_pending = max_pending;
    o.on_tcp = [this](std::shared_ptr<TCPRequest> r) { tcp.Put(std::move(r)); };
    o.on_udp = [this](std::shared_ptr<UDPRequest> r) { udp.Put(std::move(r)); };
    return o;
  }
};

// A peer with a stack of its own whose every packet goes to the forwarder, as a mesh peer's
// traffic for the shared network would.
struct PeerAndForwarder {
  explicit PeerAndForwarder(const char* peer_addr) {
    forwarder = *Forwarder::Create(handlers.Options());
    to_forwarder =
        std::make_unique<testing::Pump>([f = forwarder](base::Bytes p) { f->Inject(p); });
    peer = *Interface::Create({A4(peer_addr), 1420, to_forwarder->Output()});
    net = std::make_shared<Network>(peer);
    // Carries translated answers back to the peer's stack until Pop yields nothing, which ends the
    // thread.
    back = std::thread([f = forwarder, p = peer] {
      while (auto packet = f->Outbound().Pop()) p->Inject(*packet);
    });
  }
  // The forwarder closes first: that closes Outbound and lets the back thread leave its loop,
  // without which join would wait forever.
  ~PeerAndForwarder() {
    forwarder->Close();
    back.join();
    peer->Close();
  }
  // Declared before forwarder and so destroyed after it, as the callbacks point here.
  Handlers handlers;
  std::shared_ptr<Forwarder> forwarder;
  std::unique_ptr<testing::Pump> to_forwarder;
  std::shared_ptr<Interface> peer;
  std::shared_ptr<Network> net;
  std::thread back;
};

TEST(Forwarder, HoldsTheSynUntilAcceptedThenCarriesTheStream) {
  PeerAndForwarder t("100.64.1.2");
  auto dial = std::async([&] { return t.net->DialTCP(Bg(), AP("203.0.113.5:80")); });
  auto request = t.handlers.tcp.Take();
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)->Destination(), AP("203.0.113.5:80"));
  EXPECT_EQ((*request)->Source().Addr(), A4("100.64.1.2"));
  // Nothing answered the peer yet.
  EXPECT_EQ(dial.wait_for(300ms), std::future_status::timeout);

  auto inside = (*request)->Accept(Bg());
  ASSERT_TRUE(inside) << inside.error().Text();
  auto outside = dial.get();
  ASSERT_TRUE(outside) << outside.error().Text();
  EXPECT_EQ((*outside)->RemoteAddr(), AP("203.0.113.5:80"));
  EXPECT_EQ((*outside)->LocalAddr(), (*request)->Source());

  base::Bytes big(1 << 20);
  // The pattern repeats every 253 bytes, which does not divide the 16384-byte buffer (the
  // remainder is 192), so a lost, repeated or swapped block would show in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i % 253);
  // Writes from another thread while this one reads, so the 1 MiB need not fit in the buffers
  // between the two ends.
  auto writer = std::async([&] {
    EXPECT_TRUE((*outside)->Write(Bg(), big));
    EXPECT_TRUE((*outside)->CloseWrite());
  });
  base::Bytes got, buf(16384);
  while (auto n = (*inside)->Read(Bg(), buf)) {
    // Zero bytes mark the end of the stream, brought about by the writer's CloseWrite.
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
  }
  writer.get();
  EXPECT_EQ(got, big);
  ASSERT_TRUE((*inside)->Write(Bg(), base::AsBytes("bye")));
  (*inside)->Close();
  auto n = (*outside)->Read(Bg(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + ptrdiff_t(*n)), "bye");
}

TEST(Forwarder, RefusedOrDroppedRequestsResetThePeer) {
  PeerAndForwarder t("100.64.1.3");
  for (bool drop : {false, true}) {
    auto dial = std::async([&] { return t.net->DialTCP(Bg(), AP("198.51.100.7:22")); });
    auto request = t.handlers.tcp.Take();
    ASSERT_TRUE(request);
    if (drop) {
      // Resets the shared_ptr, not the request: the last reference goes and the destructor must
      // refuse the flow. The other branch calls the request's own Reset.
      request->reset();
    } else {
      (*request)->Reset();
    }
    auto r = dial.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrConnectionRefused)) << r.error().Text();
  }
}

TEST(Forwarder, UdpFlowHoldsDatagramsUntilAcceptedAndAnswersAsTheDestination) {
  PeerAndForwarder t("100.64.1.4");
  auto client = *t.net->DialUDP(AP("192.0.2.53:53"));
  // All three are sent before anyone accepts, so they must come out of Accept's endpoint in this
  // order, under a single request.
  for (const char* q : {"q1", "q2", "q3"}) ASSERT_TRUE(client->Write(base::AsBytes(q)));
  auto request = t.handlers.udp.Take();
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)->Destination(), AP("192.0.2.53:53"));
  EXPECT_EQ((*request)->Source(), client->LocalAddr());
  EXPECT_FALSE(t.handlers.udp.Take(100ms));  // the same flow, not new ones
  auto flow = (*request)->Accept();
  ASSERT_TRUE(flow) << flow.error().Text();
  base::Bytes buf(64);
  for (const char* q : {"q1", "q2", "q3"}) {
    auto n = (*flow)->Read(Bg(), buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + ptrdiff_t(*n)), q);
  }
  ASSERT_TRUE((*flow)->Write(base::AsBytes("answer")));
  auto answer = client->ReadFrom(Bg(), buf);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->from, AP("192.0.2.53:53"));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + ptrdiff_t(answer->size)), "answer");

  // A closed flow is gone: the next datagram starts a new one.
  (*flow)->Close();
  ASSERT_TRUE(client->Write(base::AsBytes("again")));
  auto fresh = t.handlers.udp.Take();
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->Source(), client->LocalAddr());
}

// With an MTU of 1420 a fragment carries at most 1400 bytes after the IP header, so 4000 bytes
// plus the 8-byte UDP header need three. The peer can join them only if the later ones, which have
// no ports, get the same source as the first.
TEST(Forwarder, LargeAnswersLeaveFragmentedAndTranslated) {
  PeerAndForwarder t("100.64.1.5");
  auto client = *t.net->DialUDP(AP("192.0.2.54:5000"));
  ASSERT_TRUE(client->Write(base::AsBytes("?")));
  auto request = t.handlers.udp.Take();
  ASSERT_TRUE(request);
  auto flow = *(*request)->Accept();
  base::Bytes big(4000, 0x42), buf(8000);
  ASSERT_TRUE(flow->Read(Bg(), buf));
  ASSERT_TRUE(flow->Write(big));
  auto got = client->ReadFrom(Bg(), buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, big.size());
  EXPECT_EQ(got->from, AP("192.0.2.54:5000"));
}

TEST(Forwarder, ClosingEndsFlowsAndWaitingAccepts) {
  PeerAndForwarder t("100.64.1.6");
  auto dial = std::async([&] { return t.net->DialTCP(Bg(), AP("203.0.113.9:443")); });
  auto request = t.handlers.tcp.Take();
  ASSERT_TRUE(request);
  auto inside = *(*request)->Accept(Bg());
  auto outside = *dial.get();

  // This dial cannot finish once the link is cut, so its own two-second limit ends it; its result
  // does not matter.
  auto stalled = std::async([&] {
    auto [ctx, cancel] = base::WithTimeout(Bg(), 2s);
    auto r = t.net->DialTCP(ctx, AP("203.0.113.9:444"));
    cancel();
    return r;
  });
  auto second = t.handlers.tcp.Take();
  ASSERT_TRUE(second);
  // Cut only after the request arrived, so the SYN got through but Accept can never see the
  // handshake completed.
  t.to_forwarder->Cut(true);  // the peer's side of the handshake never arrives
  auto waiting = std::async([&] { return (*second)->Accept(Bg()); });
  // Gives Accept time to start waiting, so that Close has to wake it.
  std::this_thread::sleep_for(100ms);
  t.forwarder->Close();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrClosed)) << r.error().Text();
  base::Bytes buf(8);
  auto read = inside->Read(Bg(), buf);
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::Is(read.error(), ErrClosed));
  stalled.get();
}

// The forwarder alone, driven by crafted packets.
struct Crafted {
  Crafted(size_t max_pending = 2048) {
    forwarder = *Forwarder::Create(handlers.Options(max_pending));
  }
  // Polls every 2 ms, as these options set no notify; nullopt when the limit passes.
  std::optional<base::Bytes> Out(std::chrono::milliseconds limit = 2s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto p = forwarder->Outbound().TryPop()) return p;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  Handlers handlers;
  std::shared_ptr<Forwarder> forwarder;
};

TEST(Forwarder, AnswersStraySegmentsAndDropsWhatItDoesNotForward) {
  Crafted t;
  const auto peer = AP("100.64.1.7:40000"), dest = AP("203.0.113.1:80");
  // An ACK for a flow nobody opened. TCP takes the reset's sequence number from the segment's
  // acknowledgment number, hence 900 below.
  t.forwarder->Inject(BuildTCPv4(peer, dest, 500, 900, kTcpAck, 1000, base::AsBytes("data")));
  auto rst = t.Out();
  ASSERT_TRUE(rst);
  auto ip = *ParseIPv4(*rst);
  auto tcp = *ParseTCP(*rst, ip);
  EXPECT_EQ(ip.src, dest.Addr());
  EXPECT_EQ(ip.dst, peer.Addr());
  EXPECT_EQ(tcp.flags, kTcpRst);
  EXPECT_EQ(tcp.seq, 900u);

  auto fragment = BuildTCPv4(peer, dest, 1, 0, kTcpSyn, 1000);
  fragment[6] = 0x20;  // more fragments
  base::Bytes icmp = BuildUDPv4(peer, dest, base::AsBytes("ping"));
  // Byte 9 of the IPv4 header is the protocol, so this UDP datagram now claims to be ICMP.
  icmp[9] = kProtoICMP;
  // The stray reset must stay unanswered, since TCP never answers a reset with another.
  for (const auto& p : {fragment, icmp, BuildTCPv4(peer, dest, 1, 0, kTcpRst, 0)}) {
    t.forwarder->Inject(p);
  }
  EXPECT_FALSE(t.Out(200ms));
  EXPECT_FALSE(t.handlers.tcp.Take(50ms));
  EXPECT_FALSE(t.handlers.udp.Take(50ms));
}

// With room for two, the SYNs from ports 41000 and 41001 reach the handler and the one from 41002
// is dropped.
TEST(Forwarder, LimitsHeldHandshakes) {
  Crafted t(2);
  for (uint16_t port : {41000, 41001, 41002}) {
    t.forwarder->Inject(
        BuildTCPv4({A4("100.64.1.8"), port}, AP("203.0.113.2:80"), 1, 0, kTcpSyn, 1000));
  }
  auto a = t.handlers.tcp.Take(), b = t.handlers.tcp.Take();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(t.handlers.tcp.Take(100ms));
  // A decision frees a place.
  (*a)->Reset();
  t.forwarder->Inject(
      BuildTCPv4(AP("100.64.1.8:41003"), AP("203.0.113.2:80"), 1, 0, kTcpSyn, 1000));
  EXPECT_TRUE(t.handlers.tcp.Take());
}

TEST(Forwarder, SamePortsAfterAResetMakeANewFlow) {
  Crafted t;
  const auto peer = AP("100.64.1.9:45000"), dest = AP("203.0.113.3:8080");
  t.forwarder->Inject(BuildTCPv4(peer, dest, 1000, 0, kTcpSyn, 8000));
  auto request = t.handlers.tcp.Take();
  ASSERT_TRUE(request);
  // Accept blocks until the handshake is done, and this thread plays the peer that completes it,
  // so it runs elsewhere.
  auto accepted = std::async([&] { return (*request)->Accept(Bg()); });
  auto synack = t.Out();
  ASSERT_TRUE(synack);
  auto ip = *ParseIPv4(*synack);
  auto tcp = *ParseTCP(*synack, ip);
  EXPECT_EQ(ip.src, dest.Addr());
  EXPECT_EQ(tcp.ports.src, dest.Port());
  EXPECT_EQ(tcp.ports.dst, peer.Port());
  EXPECT_EQ(tcp.flags, kTcpSyn | kTcpAck);
  // A SYN takes up one sequence number: 1000 is acknowledged as 1001, and the peer's next segment
  // starts there.
  EXPECT_EQ(tcp.ack, 1001u);
  t.forwarder->Inject(BuildTCPv4(peer, dest, 1001, tcp.seq + 1, kTcpAck, 8000));
  auto stream = accepted.get();
  ASSERT_TRUE(stream) << stream.error().Text();
  // Carries exactly the next expected number, 1001, so the stack takes the reset as valid and the
  // stream's Read fails.
  t.forwarder->Inject(BuildTCPv4(peer, dest, 1001, tcp.seq + 1, kTcpRst, 0));
  base::Bytes buf(4);
  EXPECT_FALSE((*stream)->Read(Bg(), buf));
  // The peer opens again from the same port: a new flow, not the old connection.
  t.forwarder->Inject(BuildTCPv4(peer, dest, 5000, 0, kTcpSyn, 8000));
  auto again = t.handlers.tcp.Take();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Source(), peer);
}

}  // namespace
}  // namespace tarn::netstack
