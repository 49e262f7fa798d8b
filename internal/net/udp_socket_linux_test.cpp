/*
 * Checks address conversion, opening and interface pinning against the real kernel, over loopback
 * and, where the machine allows it, over a network with two links. The pin test creates its
 * sockets inside separate namespaces and then works with them through SendByte and ReceiveByte.
 * Its steps depend on each other: the datagrams carry the values 1 to 5, and a stray one would be
 * read in place of the next expected value.
 */
#include "internal/net/udp_socket.h"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/base/system_error.h"
#include "internal/net/netns_test.h"

namespace tarn::net {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid literal.
AddrPort Ap(const char* text) { return *ParseAddrPort(text); }

TEST(SockAddr, RoundTripsForEachFamily) {
  struct Case {
    const char* to;
    SocketFamily family;
    bool carried;
    // Not read when `carried` is false, as the loop moves on before comparing.
    const char* back;
  } cases[] = {
      {"192.0.2.1:41641", SocketFamily::kIPv4, true, "192.0.2.1:41641"},
      {"192.0.2.1:41641", SocketFamily::kIPv6, true, "192.0.2.1:41641"},  // as IPv4-mapped
      {"[::ffff:192.0.2.1]:5", SocketFamily::kIPv4, true, "192.0.2.1:5"},
      {"[2001:db8::1]:5", SocketFamily::kIPv6, true, "[2001:db8::1]:5"},
      {"[2001:db8::1]:5", SocketFamily::kIPv4, false, ""},
  };
  for (const auto& c : cases) {
    auto sa = ToSockAddr(Ap(c.to), c.family);
    ASSERT_EQ(sa.has_value(), c.carried) << c.to;
    if (!sa) continue;
    EXPECT_EQ(static_cast<const sockaddr*>(sa->Data())->sa_family,
              c.family == SocketFamily::kIPv4 ? AF_INET : AF_INET6)
        << c.to;
    EXPECT_EQ(FromSockAddr(*sa).String(), c.back) << c.to;
  }
  // AddrPort() holds no address, which even an IPv6 socket can't carry, so Fill stops at its
  // IsValid check.
  EXPECT_FALSE(ToSockAddr(AddrPort(), SocketFamily::kIPv6)) << "no address at all";
  EXPECT_FALSE(FromSockAddr(SockAddr()).IsValid()) << "an empty socket address";
}

TEST(UdpSocket, OpensTheFamilyOfItsAddress) {
  // Both the address and the port are left unset, so this takes the dual-stack path and a port of
  // the system's choice.
  auto any = OpenUdp({}, "test");
  ASSERT_TRUE(any) << any.error().Text();
  EXPECT_EQ(any->family, SocketFamily::kIPv6) << "dual-stack on a machine with IPv6";
  EXPECT_NE(any->port, 0);

  auto v4 = OpenUdp({.address = Addr::V4({127, 0, 0, 1})}, "test");
  ASSERT_TRUE(v4) << v4.error().Text();
  EXPECT_EQ(v4->family, SocketFamily::kIPv4);

  // The dual-stack socket takes IPv4: a datagram from the IPv4 socket reaches it.
  const uint8_t byte = 7;
  auto to = ToSockAddr(AddrPort(Addr::V4({127, 0, 0, 1}), any->port), SocketFamily::kIPv4);
  ASSERT_EQ(::sendto(v4->fd.Get(), &byte, 1, 0, static_cast<const sockaddr*>(to->Data()),
                     to->Size()),
            1);
  // The reported length needn't go into SetSize, because FromSockAddr goes by the family field and
  // not by the size.
  SockAddr from;
  socklen_t len = SockAddr::kCapacity;
  uint8_t got = 0;
  ASSERT_EQ(::recvfrom(any->fd.Get(), &got, 1, 0, static_cast<sockaddr*>(from.Data()), &len), 1);
  EXPECT_EQ(FromSockAddr(from), AddrPort(Addr::V4({127, 0, 0, 1}), v4->port));

  // `v4` must still be open here, since it is what holds the port and makes this bind fail.
  auto taken = OpenUdp({.address = Addr::V4({127, 0, 0, 1}), .port = v4->port}, "udp: listen");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "udp: listen: Address already in use");
  EXPECT_EQ(base::ErrnoOf(taken.error()), EADDRINUSE);
}

TEST(UdpSocket, PinNeedsAnInterfaceThatExists) {
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  for (const UdpOptions& opts : {UdpOptions{}, UdpOptions{.address = Addr::V4({0, 0, 0, 0})}}) {
    auto sock = OpenUdp(opts, "test");
    ASSERT_TRUE(sock) << sock.error().Text();
    EXPECT_TRUE(PinToInterface(sock->fd.Get(), sock->family, lo));
    EXPECT_TRUE(PinToInterface(sock->fd.Get(), sock->family, 0)) << "0 removes the pin";
    auto missing = PinToInterface(sock->fd.Get(), sock->family, 999999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "Cannot assign requested address");
  }
}

// A failed ASSERT leaves only this helper, so the calling test goes on and fails again at its next
// ReceiveByte.
void SendByte(const UdpSocket& from, const AddrPort& to, uint8_t byte) {
  const auto sa = ToSockAddr(to, from.family);
  ASSERT_TRUE(sa);
  ASSERT_EQ(::sendto(from.fd.Get(), &byte, 1, 0, static_cast<const sockaddr*>(sa->Data()),
                     sa->Size()),
            1);
}

// The next byte that reaches the socket, or -1 when none comes within 5 s.
int ReceiveByte(const UdpSocket& at) {
  pollfd p{at.fd.Get(), POLLIN, 0};
  // The bounded wait turns a lost datagram into a failed check instead of a test that hangs in
  // recv.
  if (::poll(&p, 1, 5000) != 1) return -1;
  uint8_t byte = 0;
  // A byte widens to 0 through 255, so -1 can't be mistaken for data.
  return ::recv(at.fd.Get(), &byte, 1, 0) == 1 ? byte : -1;
}

// The default route leads out through link a; a pin to link b takes what the socket sends
// there instead, while what comes in through a still arrives. Each check of "not through the
// other link" rests on order: a later datagram on that link arrives first.
TEST(UdpSocket, PinSteersWhatIsSentAndNothingElse) {
  if (!testing::TestNamespaces::Available()) GTEST_SKIP() << "needs root and iproute2";
  for (const UdpOptions& opts : {UdpOptions{}, UdpOptions{.address = Addr::V4({0, 0, 0, 0})}}) {
    SCOPED_TRACE(opts.address.IsValid() ? "IPv4 socket" : "dual-stack socket");
    testing::TestNamespaces ns;
    const testing::TwoWayNetwork network(ns);
    const Addr far = *ParseAddr(testing::TwoWayNetwork::kFarAddress);
    UdpSocket at_a, at_b, node;
    uint32_t link_b = 0;
    // A socket stays in the network namespace it was created in, so only the opening has to run
    // inside; later sends and receives work from outside.
    ns.In(network.far_a, [&] { at_a = std::move(*OpenUdp({.address = far}, "far a")); });
    // Both far ends take the same address and port, so one destination reaches either of them and
    // the link alone decides which one hears it.
    ns.In(network.far_b,
          [&] { at_b = std::move(*OpenUdp({.address = far, .port = at_a.port}, "far b")); });
    ns.In(network.node, [&] {
      node = std::move(*OpenUdp(opts, "node"));
      // Interface indexes belong to a namespace, so the lookup has to run in the node's.
      link_b = if_nametoindex(network.link_b.c_str());
    });
    ASSERT_NE(link_b, 0u);
    const AddrPort to(far, at_a.port);

    SendByte(node, to, 1);
    EXPECT_EQ(ReceiveByte(at_a), 1) << "unpinned: the default route";

    ASSERT_TRUE(PinToInterface(node.fd.Get(), node.family, link_b));
    SendByte(node, to, 2);
    EXPECT_EQ(ReceiveByte(at_b), 2) << "pinned: out through link b";
    // Sent to the node's address on link a while the pin to link b is in force.
    SendByte(at_a, AddrPort(*ParseAddr(testing::TwoWayNetwork::kNodeOnA), node.port), 3);
    EXPECT_EQ(ReceiveByte(node), 3) << "pinned: still hears what comes in through link a";

    ASSERT_TRUE(PinToInterface(node.fd.Get(), node.family, 0));
    SendByte(node, to, 4);
    // Had datagram 2 also gone through link a, it would be waiting at at_a and be read here
    // instead of 4.
    EXPECT_EQ(ReceiveByte(at_a), 4) << "unpinned again; the pinned datagram never went through a";

    ASSERT_TRUE(PinToInterface(node.fd.Get(), node.family, link_b));
    SendByte(node, to, 5);
    // Likewise, a 4 that had gone through link b would be read here before the 5.
    EXPECT_EQ(ReceiveByte(at_b), 5) << "the unpinned datagram never went through b";
  }
}

}  // namespace
}  // namespace tarn::net
