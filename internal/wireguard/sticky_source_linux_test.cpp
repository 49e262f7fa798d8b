// Sticky source addresses on a real host with two addresses on one link: a peer that talks to
// the second address hears the answers from that address, and when the address goes away the
// device falls back to the one the routes pick.
#include <gtest/gtest.h>

#include "internal/keys/keys.h"
#include "internal/net/netns_test.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/fakes_test.h"
#include "internal/wireguard/real_network_test.h"

namespace tarn::wireguard {
namespace {

using net::testing::TestNamespaces;
using testing::Ipv4Packet;
using testing::MemAdapter;
using testing::ConfigValue;
using testing::WatchedTransport;

struct HostAddresses {
  const char* name;
  // Host a's first address (the one its routes answer from), its second one, and peer b's;
  // each with the link's prefix length.
  const char* primary;
  const char* secondary;
  const char* peer;
  int bits;
};

void PrintTo(const HostAddresses& a, std::ostream* os) { *os << a.name; }

std::string Bracketed(const std::string& addr) {
  return addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
}

// The endpoint of the next datagram the receive function hands out.
EndpointPtr NextSource(const ReceiveFunc& receive) {
  std::vector<uint8_t> buf(100);
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1];
  EndpointPtr eps[1];
  auto n = receive(bufs, sizes, eps);
  return n && *n == 1 ? eps[0] : nullptr;
}

TEST(StickySourceEndpoint, KeepsItsObjectUntilClearedAndIsMadeAnewAtTheNextDatagram) {
  UdpTransport a, b;
  auto oa = a.Open(0);
  auto ob = b.Open(0);
  ASSERT_TRUE(oa && ob);
  auto to_b = a.ParseEndpoint(fmt::format("127.0.0.1:{}", ob->port));
  ASSERT_TRUE(to_b);
  EXPECT_EQ((*to_b)->SrcToString(), "");  // a configured endpoint leaves the source to routes
  const std::vector<uint8_t> d = {1};
  std::span<const uint8_t> packets[] = {d};
  auto next = [&] {
    EXPECT_TRUE(a.Send(packets, *to_b));
    return NextSource(ob->receivers[0]);
  };

  const EndpointPtr first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->SrcToString(), "127.0.0.1");
  EXPECT_EQ(next(), first);
  first->ClearSrc();
  EXPECT_EQ(first->SrcToString(), "");
  EXPECT_FALSE(first->SrcIP().IsValid());
  // A new object, so the device takes it (with its source) only once the datagram proves to
  // be the peer's.
  const EndpointPtr second = next();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->SrcToString(), "127.0.0.1");
  EXPECT_EQ(second->DstToString(), first->DstToString());
}

class StickySource : public ::testing::TestWithParam<HostAddresses> {};

TEST_P(StickySource, AnswersFromTheAddressThePeerUsesAndFallsBackWhenItGoes) {
  if (!TestNamespaces::Available()) GTEST_SKIP() << "needs root and ip netns";
  const HostAddresses& p = GetParam();
  auto with_bits = [&](const char* a) { return fmt::format("{}/{}", a, p.bits); };
  TestNamespaces ns;
  const std::string host_a = ns.Add(), host_b = ns.Add();
  // The link starts with throwaway IPv4 addresses; the test's own are added without
  // duplicate address detection, so they can be used at once.
  const auto [dev_a, dev_b] = ns.Link(host_a, "198.18.70.1/24", host_b, "198.18.70.2/24");
  ns.Ip(host_a, {"addr", "add", with_bits(p.primary), "dev", dev_a, "nodad"});
  ns.Ip(host_a, {"addr", "add", with_bits(p.secondary), "dev", dev_a, "nodad"});
  ns.Ip(host_b, {"addr", "add", with_bits(p.peer), "dev", dev_b, "nodad"});

  const auto key_a = *keys::NewPrivateKey(), key_b = *keys::NewPrivateKey();
  auto adapter_a = std::make_shared<MemAdapter>(), adapter_b = std::make_shared<MemAdapter>();
  auto watched_b = std::make_shared<WatchedTransport>();
  Device a(adapter_a, std::make_shared<UdpTransport>(), DeviceOptions{{}, nullptr, 1});
  Device b(adapter_b, watched_b, DeviceOptions{{}, nullptr, 1});
  ns.In(host_a, [&] { ASSERT_TRUE(a.Up()); });
  ns.In(host_b, [&] { ASSERT_TRUE(b.Up()); });
  const uint16_t port_a = uint16_t(std::stoi(ConfigValue(a, "listen_port")));
  const net::AddrPort secondary(*net::ParseAddr(p.secondary), port_a);
  const net::AddrPort primary(*net::ParseAddr(p.primary), port_a);

  ASSERT_TRUE(a.IpcSet("private_key=" + key_a.Hex() + "\npublic_key=" + key_b.Public().Hex() +
                       "\nallowed_ip=10.70.0.2/32\n"));
  ASSERT_TRUE(b.IpcSet("private_key=" + key_b.Hex() + "\npublic_key=" + key_a.Public().Hex() +
                       "\nallowed_ip=10.70.0.1/32\nendpoint=" + Bracketed(p.secondary) + ":" +
                       std::to_string(port_a) + "\n"));
  // b takes nothing but answers from the address it sends to.
  watched_b->Accept({secondary});

  // b's handshake reaches a at its second address; only a response from there completes it.
  const auto ping = Ipv4Packet({10, 70, 0, 2}, {10, 70, 0, 1}, "ping");
  adapter_b->Inject(ping);
  EXPECT_EQ(adapter_a->Await(std::chrono::seconds(20)), ping);
  const auto pong = Ipv4Packet({10, 70, 0, 1}, {10, 70, 0, 2}, "pong");
  adapter_a->Inject(pong);
  EXPECT_EQ(adapter_b->Await(std::chrono::seconds(20)), pong);
  // A burst of equal packets goes out in segmented sends, each naming the source too.
  std::vector<std::vector<uint8_t>> burst;
  for (int i = 0; i < 12; ++i) {
    burst.push_back(Ipv4Packet({10, 70, 0, 1}, {10, 70, 0, 2}, std::string(1200, char('a' + i))));
    adapter_a->Inject(burst.back());
  }
  for (const auto& packet : burst) EXPECT_EQ(adapter_b->Await(std::chrono::seconds(20)), packet);
  for (const auto& d : watched_b->Seen()) EXPECT_EQ(d.source, secondary) << d.source.String();

  // The second address goes; a's next packet cannot leave from it and goes from the first.
  ns.Ip(host_a, {"addr", "del", with_bits(p.secondary), "dev", dev_a});
  watched_b->Accept({secondary, primary});
  const auto again = Ipv4Packet({10, 70, 0, 1}, {10, 70, 0, 2}, "again");
  adapter_a->Inject(again);
  EXPECT_EQ(adapter_b->Await(std::chrono::seconds(20)), again);
  EXPECT_TRUE(watched_b->AwaitSeen([&](const auto& d) { return d.source == primary; }));

  a.Close();
  b.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Families, StickySource,
    ::testing::Values(HostAddresses{"IPv4", "198.18.71.1", "198.18.71.2", "198.18.71.3", 24},
                      // Source selection prefers the longest common prefix: the peer's
                      // address is closer to the first address than to the second.
                      HostAddresses{"IPv6", "fd71::10", "fd71::20", "fd71::11", 64}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::wireguard
