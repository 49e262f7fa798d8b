#include "internal/net/udp_socket.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/base/system_error.h"

namespace tarn::net {
namespace {

AddrPort Ap(const char* text) { return *ParseAddrPort(text); }

TEST(SockAddr, RoundTripsForEachFamily) {
  struct Case {
    const char* to;
    SocketFamily family;
    bool carried;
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
  EXPECT_FALSE(ToSockAddr(AddrPort(), SocketFamily::kIPv6)) << "no address at all";
  EXPECT_FALSE(FromSockAddr(SockAddr()).IsValid()) << "an empty socket address";
}

TEST(UdpSocket, OpensTheFamilyOfItsAddress) {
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
  ASSERT_EQ(::sendto(v4->fd.get(), &byte, 1, 0, static_cast<const sockaddr*>(to->Data()),
                     to->Size()),
            1);
  SockAddr from;
  socklen_t len = SockAddr::kCapacity;
  uint8_t got = 0;
  ASSERT_EQ(::recvfrom(any->fd.get(), &got, 1, 0, static_cast<sockaddr*>(from.Data()), &len), 1);
  EXPECT_EQ(FromSockAddr(from), AddrPort(Addr::V4({127, 0, 0, 1}), v4->port));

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
    EXPECT_TRUE(PinToInterface(sock->fd.get(), sock->family, lo));
    EXPECT_TRUE(PinToInterface(sock->fd.get(), sock->family, 0)) << "0 removes the pin";
    auto missing = PinToInterface(sock->fd.get(), sock->family, 999999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "Cannot assign requested address");
  }
}

}  // namespace
}  // namespace tarn::net
