// The transport under WireGuard: sending rules, attribution of received datagrams, relay
// frames, the lifecycle of the socket, own endpoints and pinning.
#include "internal/magic/bind.h"

#include <net/if.h>

#include <future>

#include <gtest/gtest.h>

#include "internal/magic/fixture_test.h"
#include "internal/relay/frames.h"
#include "internal/wireguard/udp_transport.h"

namespace tarn::magic {
namespace {

using namespace testing;
using Frames = std::vector<Bytes>;

Bytes RelayFrame(uint8_t type, uint32_t id, const Bytes& packet) {
  Bytes f(5);
  relay::PutDataHeader(f, type, id);
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

Config WithRelay(const UdpPeer& relay) {
  Config c;
  c.relay_addr = relay.Addr();
  c.relay_token.fill(0x5A);
  return c;
}

TEST(SendTest, EveryPathUntilOneAnswersThenOnlyThatOne) {
  UdpPeer relay, a1, a2;
  TestBind t(WithRelay(relay));
  t.bind->SetPeerCandidates(2, std::vector{a1.Addr(), a2.Addr()});
  relay.Drain();

  ASSERT_TRUE(t.Send(2, WG(0x11)));
  EXPECT_EQ(Payloads(a1), Frames{WG(0x11)});
  EXPECT_EQ(Payloads(a2), Frames{WG(0x11)});
  EXPECT_EQ(Payloads(relay), Frames{RelayFrame(0x03, 2, WG(0x11))});

  a2.SendTo(t.addr, WG(0x22));
  auto got = t.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->endpoint, "node:2");
  EXPECT_EQ(got->data, WG(0x22));
  EXPECT_EQ(t.bind->PeerPath(2), "direct " + a2.Addr().String());
  EXPECT_EQ(t.logs->Count("magic: node 2 direct via " + a2.Addr().String()), 1u);

  ASSERT_TRUE(t.Send(2, WG(0x33)));
  EXPECT_EQ(Payloads(a2), Frames{WG(0x33)});
  EXPECT_TRUE(Payloads(a1).empty());
  EXPECT_TRUE(Payloads(relay).empty());
}

TEST(SendTest, StaleDirectPathThatIsACandidateGetsEachPacketTwice) {
  UdpPeer relay, a1, a2;
  TestBind t(WithRelay(relay));
  t.bind->SetPeerCandidates(2, std::vector{a1.Addr(), a2.Addr()});
  a2.SendTo(t.addr, WG(0x22));
  ASSERT_TRUE(t.Next());
  for (int i = 0; i < 15; ++i) t.Step(3s);  // 45 s: the path is no longer fresh
  EXPECT_EQ(t.bind->PeerPath(2), "searching");
  Payloads(a1), Payloads(a2), Payloads(relay);

  ASSERT_TRUE(t.Send(2, WG(0x44)));
  EXPECT_EQ(Payloads(a1), Frames{WG(0x44)});
  EXPECT_EQ(Payloads(a2), (Frames{WG(0x44), WG(0x44)}));
  EXPECT_EQ(Payloads(relay), Frames{RelayFrame(0x03, 2, WG(0x44))});
}

TEST(SendTest, UnknownNodeGoesThroughTheRelayOnly) {
  UdpPeer relay;
  TestBind with(WithRelay(relay));
  relay.Drain();
  ASSERT_TRUE(with.Send(7, WG(0x55)));
  EXPECT_EQ(Payloads(relay), Frames{RelayFrame(0x03, 7, WG(0x55))});

  TestBind without;
  EXPECT_TRUE(without.Send(7, WG(0x55))) << "nowhere to send is not an error";
}

TEST(SendTest, PacketTooLongForARelayFrameIsNotRelayed) {
  UdpPeer relay;
  TestBind t(WithRelay(relay));
  relay.Drain();
  ASSERT_TRUE(t.Send(7, Bytes(relay::kMaxFrameSize - 4, 4)));
  ASSERT_TRUE(t.Send(7, WG(0x66)));
  EXPECT_EQ(Payloads(relay), Frames{RelayFrame(0x03, 7, WG(0x66))});
}

TEST(SendTest, Refusals) {
  TestBind t;
  auto foreign = std::make_shared<wireguard::UdpEndpoint>(Loopback(1));
  const Bytes p = WG(1);
  const std::span<const uint8_t> packets[] = {p};
  auto wrong = t.bind->Send(packets, foreign);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), wireguard::ErrWrongEndpointType));
  EXPECT_EQ(wrong.error().Text(), "endpoint type does not correspond with bind type");

  ASSERT_TRUE(t.bind->Close());
  auto closed = t.Send(2, p);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), wireguard::ErrNetClosed));
}

TEST(ReceiveTest, AttributionByAddressThenByTheOnlyNodeOnAnIP) {
  UdpPeer a, b, stranger;
  TestBind t;
  t.bind->SetPeerCandidates(2, std::vector{a.Addr()});
  // Another port of node 2's IP: node 2 is the only node there, so it is node 2 (its NAT
  // moved), and that source becomes its direct path.
  stranger.SendTo(t.addr, WG(0x01));
  auto got = t.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->endpoint, "node:2");
  EXPECT_EQ(t.bind->PeerPath(2), "direct " + stranger.Addr().String());

  // With a second node on that IP only exact addresses count.
  t.bind->SetPeerCandidates(3, std::vector{b.Addr()});
  UdpPeer third;
  third.SendTo(t.addr, WG(0x02));
  b.SendTo(t.addr, WG(0x03));
  got = t.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->endpoint, "node:3");
  EXPECT_EQ(got->data, WG(0x03)) << "the datagram from the unknown port was dropped";
}

TEST(ReceiveTest, EndpointObjectIsTheSameForANode) {
  UdpPeer a;
  TestBind t;
  t.bind->SetPeerCandidates(2, std::vector{a.Addr()});
  a.SendTo(t.addr, WG(1));
  a.SendTo(t.addr, WG(2));
  auto first = t.Next(), second = t.Next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ep, second->ep);
}

TEST(ReceiveTest, RelayFrames) {
  UdpPeer relay, a;
  TestBind t(WithRelay(relay));
  t.bind->SetPeerCandidates(2, std::vector{a.Addr()});

  relay.SendTo(t.addr, RelayFrame(0x04, 2, {}));             // header only: ignored
  relay.SendTo(t.addr, RelayFrame(0x03, 2, WG(9)));          // wrong direction: ignored
  relay.SendTo(t.addr, Bytes{0x01, 0, 0, 0, 2});             // hello type: ignored
  relay.SendTo(t.addr, RelayFrame(0x04, 2, Bytes{0x42}));    // a 1-byte packet
  relay.SendTo(t.addr, RelayFrame(0x04, 77, WG(7)));         // unknown node: still delivered
  auto one = t.Next();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->endpoint, "node:2");
  EXPECT_EQ(one->data, Bytes{0x42});
  auto unknown = t.Next();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->endpoint, "node:77");
  EXPECT_EQ(unknown->data, WG(7));
  EXPECT_EQ(t.bind->PeerPath(2), "relay");
  EXPECT_EQ(t.bind->PeerPath(77), "unknown");

  // A relayed packet is no direct path: traffic to node 2 still goes every way.
  relay.Drain();
  ASSERT_TRUE(t.Send(2, WG(8)));
  EXPECT_EQ(Payloads(a), Frames{WG(8)});
  EXPECT_EQ(Payloads(relay), Frames{RelayFrame(0x03, 2, WG(8))});
}

TEST(ReceiveTest, STUNFromAnywhereButAServerNeverReachesWireGuard) {
  UdpPeer a;
  TestBind t;
  t.bind->SetPeerCandidates(2, std::vector{a.Addr()});
  Bytes stunlike = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  stunlike.resize(28, 0);
  a.SendTo(t.addr, stunlike);
  a.SendTo(t.addr, Bytes{});
  a.SendTo(t.addr, WG(5));
  auto got = t.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, WG(5));
}

TEST(LifecycleTest, OpenCloseAndReopen) {
  UdpPeer a;
  TestBind t;
  t.bind->SetPeerCandidates(2, std::vector{a.Addr()});
  a.SendTo(t.addr, WG(1));
  ASSERT_TRUE(t.Next());

  auto again = t.bind->Open(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "bind is already open");

  // A receive call blocked on the socket returns once the transport closes.
  auto blocked = std::async(std::launch::async, [&] { return t.rx->Ended(10s); });
  ASSERT_TRUE(t.bind->Close());
  ASSERT_TRUE(t.bind->Close()) << "closing twice succeeds";
  auto ended = blocked.get();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(base::Is(*ended, wireguard::ErrNetClosed));
  EXPECT_FALSE(t.bind->Endpoints().empty()) << "the port is kept after Close";

  // A new socket keeps the peers and their paths.
  auto opened = t.bind->Open(0);
  ASSERT_TRUE(opened) << opened.error().Text();
  Receiver rx(t.bind, opened->receivers.at(0));
  EXPECT_EQ(t.bind->PeerPath(2), "direct " + a.Addr().String());
  a.SendTo(Loopback(opened->port), WG(2));
  auto got = rx.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->endpoint, "node:2");
}

TEST(LifecycleTest, ReceiveAfterCloseReturnsAtOnce) {
  auto bind = Bind::New(Config{.node_id = 1, .stun_servers = std::vector<std::string>{}});
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(bind->Close());
  Bytes buf(100);
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1];
  wireguard::EndpointPtr eps[1];
  auto got = opened->receivers[0](bufs, sizes, eps);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), wireguard::ErrNetClosed));
}

TEST(LifecycleTest, PortInUseIsTheSystemsError) {
  TestBind t;
  auto other = Bind::New(Config{.stun_servers = std::vector<std::string>{}});
  auto r = other->Open(t.addr.Port());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("Address already in use"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(other->Endpoints().empty());
}

TEST(EndpointsTest, PublicEndpointFirstAndNoRepeats) {
  auto idle =
      Bind::New(Config{.stun_servers = std::vector<std::string>{}, .include_loopback = true});
  EXPECT_TRUE(idle->Endpoints().empty()) << "nothing before the first Open";

  UdpPeer relay;
  TestBind t(WithRelay(relay));
  const std::string local = t.addr.String();
  auto before = t.bind->Endpoints();
  EXPECT_NE(std::ranges::find(before, local), before.end());
  EXPECT_LE(before.size(), 8u);

  // The relay saw us at our own loopback address: it is listed once, and first.
  std::array<uint8_t, relay::kMaxHelloAckSize> ack{};
  const size_t n = relay::EncodeHelloAck(t.addr.Addr().Bytes(), t.addr.Port(), ack);
  relay.SendTo(t.addr, std::span(ack.data(), n));
  t.Barrier();
  auto after = t.bind->Endpoints();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0], local);
  EXPECT_EQ(std::ranges::count(after, local), 1);
}

TEST(PinTest, BindToInterface) {
  UdpPeer a;
  TestBind t;
  t.bind->SetPeerCandidates(2, std::vector{a.Addr()});
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  ASSERT_TRUE(t.bind->BindToInterface(lo));
  a.SendTo(t.addr, WG(1));
  EXPECT_TRUE(t.Next()) << "loopback traffic still arrives when pinned to lo";
  EXPECT_FALSE(t.bind->BindToInterface(999999)) << "no such interface";
  EXPECT_TRUE(t.bind->BindToInterface(0));

  ASSERT_TRUE(t.bind->Close());
  EXPECT_TRUE(t.bind->BindToInterface(lo)) << "nothing to pin while closed";
}

}  // namespace
}  // namespace tarn::magic

namespace tarn::magic {
namespace {

// One call for the whole peer list: a node listed again keeps its direct path and gets its
// new candidates, a node left out is forgotten, and datagrams are attributed by the new list.
TEST(PeerListTest, SetPeersKeepsTheListedAndForgetsTheRest) {
  UdpPeer a, b, c;
  TestBind t;
  t.bind->SetPeers(std::vector<PeerCandidates>{{2, {a.Addr()}}, {3, {b.Addr()}}});
  a.SendTo(t.addr, WG(0x22));
  auto got = t.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->endpoint, "node:2");
  ASSERT_EQ(t.bind->PeerPath(2), "direct " + a.Addr().String());

  t.bind->SetPeers(std::vector<PeerCandidates>{{2, {a.Addr(), c.Addr()}}, {4, {b.Addr()}}});
  EXPECT_EQ(t.bind->PeerPath(2), "direct " + a.Addr().String());
  EXPECT_EQ(t.bind->PeerPath(3), "unknown");
  EXPECT_EQ(t.bind->PeerPath(4), "searching");
  b.SendTo(t.addr, WG(0x44));
  got = t.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->endpoint, "node:4");

  t.bind->SetPeers({});
  EXPECT_EQ(t.bind->PeerPath(2), "unknown");
  EXPECT_EQ(t.bind->PeerPath(4), "unknown");
}

// A node that opened a new socket (none of its endpoints is one it had: it restarted, or moved
// to another network) or that has another key is searched for at once: the next packet goes
// to its new candidates and the relay, not only to the path it had. A node that only gained or
// lost an endpoint keeps its path.
TEST(PeerListTest, ANodeThatMovedOrChangedItsKeyIsSearchedForAtOnce) {
  UdpPeer relay, old_path, lan, added, restarted;
  TestBind t(WithRelay(relay));
  const auto heard_from = [&](const UdpPeer& from) {
    from.SendTo(t.addr, WG(0x22));
    auto got = t.Next();
    return got && got->endpoint == "node:2" &&
           t.bind->PeerPath(2) == "direct " + from.Addr().String();
  };
  const std::string key = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  const auto peers = [&](std::vector<net::AddrPort> candidates, std::string k) {
    t.bind->SetPeers(std::vector<PeerCandidates>{{2, std::move(candidates), std::move(k)},
                                                 {kMarkerNode, {t.marker.Addr()}}});
  };
  peers({old_path.Addr(), lan.Addr()}, key);
  ASSERT_TRUE(heard_from(old_path));

  peers({old_path.Addr(), added.Addr()}, key);  // one endpoint less, one more
  EXPECT_EQ(t.bind->PeerPath(2), "direct " + old_path.Addr().String());
  peers({old_path.Addr(), added.Addr()}, "");  // a caller that does not know the key
  EXPECT_EQ(t.bind->PeerPath(2), "direct " + old_path.Addr().String());

  peers({restarted.Addr()}, key);  // all new: the old path is gone with the old socket
  EXPECT_EQ(t.bind->PeerPath(2), "searching");
  Payloads(old_path), Payloads(restarted), Payloads(relay);
  ASSERT_TRUE(t.Send(2, WG(0x33)));
  EXPECT_EQ(Payloads(restarted), Frames{WG(0x33)});
  EXPECT_TRUE(Payloads(old_path).empty());
  EXPECT_EQ(Payloads(relay), Frames{RelayFrame(0x03, 2, WG(0x33))});
  ASSERT_TRUE(heard_from(restarted));

  peers({restarted.Addr()}, "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");  // another device
  EXPECT_EQ(t.bind->PeerPath(2), "searching");

  // SetPeerCandidates judges by the endpoints alone.
  ASSERT_TRUE(heard_from(restarted));
  t.bind->SetPeerCandidates(2, std::vector{lan.Addr()});
  EXPECT_EQ(t.bind->PeerPath(2), "searching");
}

}  // namespace
}  // namespace tarn::magic
