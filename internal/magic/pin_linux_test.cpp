// Pinning the mesh socket to an interface, on real links in namespaces made for the test: the
// pin steers what the transport sends and nothing else.
#include <net/if.h>

#include <gtest/gtest.h>

#include "internal/magic/fixture_test.h"
#include "internal/net/netns_test.h"

namespace tarn::magic {
namespace {

using namespace testing;
using net::testing::TestNamespaces;
using net::testing::TwoWayNetwork;

// The next payload that reaches the peer (probes and hellos passed over), if any comes.
std::optional<Bytes> NextPayload(const UdpPeer& peer) {
  while (auto d = peer.Recv()) {
    if (!IsProbe(d->data) && !IsHello(d->data)) return std::move(d->data);
  }
  return std::nullopt;
}

// The node's default route leads out through link a, a second route through link b, and the
// far address answers behind both. Each check that a datagram did not take the other link
// rests on order: a later datagram on that link is the next to arrive there.
TEST(PinTest, PinnedMeshSocketSendsThroughItsInterfaceAndStillHearsTheOthers) {
  if (!TestNamespaces::Available()) GTEST_SKIP() << "needs root and iproute2";
  TestNamespaces ns;
  const TwoWayNetwork network(ns);
  const std::array<uint8_t, 4> far = {198, 19, 0, 1};
  std::unique_ptr<UdpPeer> at_a, at_b;
  ns.In(network.far_a, [&] { at_a = std::make_unique<UdpPeer>(far); });
  ns.In(network.far_b, [&] { at_b = std::make_unique<UdpPeer>(far, at_a->Addr().Port()); });
  std::unique_ptr<TestBind> t;
  uint32_t link_b = 0;
  ns.In(network.node, [&] {
    t = std::make_unique<TestBind>();
    link_b = if_nametoindex(network.link_b.c_str());
  });
  ASSERT_TRUE(t && link_b != 0);
  t->bind->SetPeerCandidates(2, std::vector{at_a->Addr()});

  ASSERT_TRUE(t->Send(2, WG(1)));
  EXPECT_EQ(NextPayload(*at_a), WG(1)) << "unpinned: the default route";

  ASSERT_TRUE(t->bind->BindToInterface(link_b));
  ASSERT_TRUE(t->Send(2, WG(2)));
  EXPECT_EQ(NextPayload(*at_b), WG(2)) << "pinned: out through link b";
  at_a->SendTo(AddrPort(*net::ParseAddr(TwoWayNetwork::kNodeOnA), t->addr.Port()), WG(3));
  auto heard = t->Next();
  ASSERT_TRUE(heard) << "pinned: what comes in through link a must still arrive";
  EXPECT_EQ(heard->data, WG(3));
  EXPECT_EQ(heard->endpoint, "node:2");

  ASSERT_TRUE(t->bind->BindToInterface(0));
  ASSERT_TRUE(t->Send(2, WG(4)));
  EXPECT_EQ(NextPayload(*at_a), WG(4)) << "unpinned again; the pinned packet never took link a";

  ASSERT_TRUE(t->bind->BindToInterface(link_b));
  ASSERT_TRUE(t->Send(2, WG(5)));
  EXPECT_EQ(NextPayload(*at_b), WG(5)) << "the unpinned packet never took link b";

  auto missing = t->bind->BindToInterface(999999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "magic: bind to interface 999999: Cannot assign requested address");
}

}  // namespace
}  // namespace tarn::magic
