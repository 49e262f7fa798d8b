/*
 * Drives a user-space adapter made by NewNetstackTUN, first by itself and then as part of a
 * two-node mesh. In the mesh test a byte written to one node's network becomes packets in its
 * adapter, passes the SharedTUN and the WireGuard device, crosses the MemNetwork and climbs the
 * same layers on the other side. Both nodes must be told about each other through Peer before a
 * connection is dialled.
 */
#include "internal/engine/netstack_tun.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/base/background_test.h"
#include "internal/engine/shared_tun.h"
#include "internal/keys/keys.h"
#include "internal/netstack/errors.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/fakes_test.h"

namespace tarn::engine {
namespace {

using wireguard::testing::MemNetwork;
using wireguard::testing::MemTransport;

using base::testing::Bg;
net::Addr Addr(const char* s) { return *net::ParseAddr(s); }
net::AddrPort AddrPort(const char* s) { return *net::ParseAddrPort(s); }

// One node of a mesh in this process: a WireGuard device on the shared adapter around the
// user-space adapter, as user-space mode builds it.
struct Node {
  Node(std::shared_ptr<MemNetwork> net, const std::string& name, const char* address)
      : key(*keys::NewPrivateKey()) {
    auto tun = *NewNetstackTUN(Addr(address), 1420);
    network = tun.network;
    shared = *NewSharedTUN(tun.adapter, Addr(address), *net::ParsePrefix("100.64.0.0/10"),
                           1420, nullptr);
    device = std::make_shared<wireguard::Device>(shared, std::make_shared<MemTransport>(net, name),
                                                 wireguard::DeviceOptions{{}, nullptr, 2});
    EXPECT_TRUE(device->IpcSet("private_key=" + key.Hex() + "\n"));
    EXPECT_TRUE(device->Up());
  }
  ~Node() { device->Close(); }
  // Has to run on both nodes: a WireGuard device sends a packet only to the peer whose allowed
  // addresses cover the destination, and drops a decrypted one whose source lies outside them.
  void Peer(const Node& other, const char* allowed, const std::string& endpoint) {
    ASSERT_TRUE(device->IpcSet("public_key=" + other.key.Public().Hex() +
                               "\nallowed_ip=" + allowed + "\nendpoint=" + endpoint + "\n"));
  }
  keys::PrivateKey key;
  std::shared_ptr<netstack::Network> network;
  std::shared_ptr<SharedTUN> shared;
  std::shared_ptr<wireguard::Device> device;
};

TEST(NetstackTUN, NamedUserspaceWithTheDefaultMTU) {
  auto tun = NewNetstackTUN(Addr("100.64.9.9"), 0);
  ASSERT_TRUE(tun);
  // The MTU was passed as 0, which selects the default of 1280.
  EXPECT_EQ(*tun->adapter->MTU(), 1280);
  EXPECT_EQ(*tun->adapter->Name(), "userspace");
  EXPECT_EQ(tun->network->Address(), Addr("100.64.9.9"));
  // The first adapter is still open and holds the address, so a second one on it must fail.
  auto again = NewNetstackTUN(Addr("100.64.9.9"), 0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), netstack::ErrAddressInUse));
  ASSERT_TRUE(tun->adapter->Close());
  auto after = tun->network->ListenTCP(AddrPort("0.0.0.0:1"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), netstack::ErrClosed));
}

TEST(NetstackTUN, StreamsCrossTwoDevicesThroughTheSharedAdapters) {
  auto net = std::make_shared<MemNetwork>();
  Node a(net, "mem:a", "100.64.0.1"), b(net, "mem:b", "100.64.0.2");
  a.Peer(b, "100.64.0.2/32", "mem:b");
  b.Peer(a, "100.64.0.1/32", "mem:a");

  auto listener = *b.network->ListenTCP(AddrPort("100.64.0.2:41823"));
  auto accepted = std::async([&] { return listener->Accept(Bg()); });
  auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::seconds(20));
  auto client = a.network->DialTCP(ctx, AddrPort("100.64.0.2:41823"));
  // The 20 seconds bound the dial alone; the reads and writes below run under Bg().
  cancel();
  ASSERT_TRUE(client) << client.error().Text();
  auto server = accepted.get();
  ASSERT_TRUE(server);
  EXPECT_EQ((*server)->RemoteAddr().Addr(), Addr("100.64.0.1"));

  base::Bytes up(2 << 20), down(1 << 20);
  // Both factors are odd, so 256 successive bytes are all different and shifted data shows up;
  // byte 20 of up is 260 mod 256 = 4.
  for (size_t i = 0; i < up.size(); ++i) up[i] = uint8_t(i * 13);
  for (size_t i = 0; i < down.size(); ++i) down[i] = uint8_t(i * 31);
  auto read_all = [](netstack::Stream& s) {
    base::Bytes all, buf(65536);
    while (auto n = s.Read(Bg(), buf)) {
      if (*n == 0) break;
      all.insert(all.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
    }
    return all;
  };
  // Runs beside the reader below, as a write of 2 MiB may have to wait until the other side reads.
  // CloseWrite ends only this direction, which lets read_all on the server return while the answer
  // can still come back.
  auto sending = std::async([&] {
    EXPECT_TRUE((*client)->Write(Bg(), up));
    EXPECT_TRUE((*client)->CloseWrite());
    return read_all(**client);
  });
  EXPECT_EQ(read_all(**server), up);
  ASSERT_TRUE((*server)->Write(Bg(), down));
  (*server)->Close();
  EXPECT_EQ(sending.get(), down);

  // A peer's traffic for this node never counts as shared.
  EXPECT_EQ(b.shared->Stats().rx_bytes, 0u);
}

}  // namespace
}  // namespace tarn::engine
