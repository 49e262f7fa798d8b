// The Linux transport, TUN adapter and UAPI socket against the real system.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "internal/base/process.h"
#include "internal/keys/keys.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/fakes_test.h"
#include "internal/wireguard/tun.h"
#include "internal/wireguard/uapi.h"
#include "internal/wireguard/udp_transport.h"

namespace tarn::wireguard {
namespace {

// Appends the process id modulo 100000, at most five digits, so test runs side by side rarely
// collide on a socket path or interface name. Within one process the same prefix gives the same
// name, which lets a test rebuild it later.
std::string UniqueName(const char* prefix) {
  return fmt::format("{}{}", prefix, ::getpid() % 100000);
}

TEST(UdpTransport, DeliversAndEndsWhenClosed) {
  UdpTransport a, b;
  // Port 0 lets the kernel pick a free port; the result's port field tells which one.
  auto oa = a.Open(0);
  auto ob = b.Open(0);
  ASSERT_TRUE(oa && ob);
  // The refused second Open must leave the first socket working, since a still sends below.
  EXPECT_TRUE(base::Is(a.Open(0).error(), ErrBindAlreadyOpen));
  auto to_b = a.ParseEndpoint(fmt::format("127.0.0.1:{}", ob->port));
  ASSERT_TRUE(to_b);
  // The two lengths differ, so the sizes checked later also prove the order and the datagram
  // boundaries.
  const std::vector<uint8_t> d1 = {1, 2, 3}, d2 = {4, 5};
  std::span<const uint8_t> packets[] = {d1, d2};
  ASSERT_TRUE(a.Send(packets, *to_b));

  std::vector<uint8_t> buf0(100), buf1(100);
  std::span<uint8_t> bufs[] = {buf0, buf1};
  size_t sizes[2];
  EndpointPtr eps[2];
  size_t got = 0;
  // One receive may return fewer datagrams than there are buffers. If the first call yields 1, the
  // next gets subspans starting at index 1, so results never overwrite each other.
  while (got < 2) {
    auto n = ob->receivers[0](std::span(bufs).subspan(got), std::span(sizes).subspan(got),
                              std::span(eps).subspan(got));
    ASSERT_TRUE(n);
    got += *n;
  }
  EXPECT_EQ(sizes[0], 3u);
  EXPECT_EQ(sizes[1], 2u);
  EXPECT_EQ(eps[0]->DstToString(), fmt::format("127.0.0.1:{}", oa->port));
  EXPECT_EQ(eps[0], eps[1]);  // one object per source, so roaming sees no change

  // A receive blocked on an idle socket returns once the transport closes.
  std::thread closer([&] {
    // The pause makes it likely that the main thread is already blocked in the receive when Close
    // runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)b.Close();
  });
  auto n = ob->receivers[0](bufs, sizes, eps);
  // Join comes before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread terminates the process.
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrNetClosed));
  // Closing again succeeds.
  EXPECT_TRUE(b.Close());
  EXPECT_TRUE(base::Is(b.Send(packets, *to_b).error(), ErrNetClosed));
  // a is still open, so this error comes from the endpoint's type and not from a closed socket.
  EXPECT_TRUE(base::Is(a.Send(packets, std::make_shared<testing::MemEndpoint>("mem:x")).error(),
                       ErrWrongEndpointType));
}

TEST(UdpTransport, EndpointTexts) {
  UdpTransport t;
  auto v6 = t.ParseEndpoint("[2001:db8::1]:51820");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->DstToString(), "[2001:db8::1]:51820");
  // An IPv4-mapped address is reduced to plain IPv4, so both spellings give the same text.
  auto mapped = t.ParseEndpoint("[::ffff:1.2.3.4]:5");
  ASSERT_TRUE(mapped);
  EXPECT_EQ((*mapped)->DstToString(), "1.2.3.4:5");
  // In order: no port, IPv6 without brackets, a host name, a port above 65535, and IPv4 in
  // brackets.
  for (const char* bad : {"1.2.3.4", "2001:db8::1:5", "host:80", "1.2.3.4:70000", "[1.2.3.4]:5"}) {
    EXPECT_FALSE(t.ParseEndpoint(bad)) << bad;
  }
}

TEST(Tun, NamesAreMadeValidForLinux) {
  EXPECT_EQ(LinuxInterfaceName("Nexlor Tarn"), "Nexlor-Tarn");
  // Linux allows 15 characters in an interface name, so these 18 are cut to 15 after the spaces
  // become dashes.
  EXPECT_EQ(LinuxInterfaceName("NEXLOR Tarn Public"), "NEXLOR-Tarn-Pub");
  EXPECT_EQ(LinuxInterfaceName("a/b:c"), "a-b-c");
  EXPECT_EQ(LinuxInterfaceName(""), "tarn");
}

TEST(Tun, CreatesWithMtuAndClosesUnderABlockedReader) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun here";
  auto tun = CreateTUN(UniqueName("t4 tun "), 1380);
  // Creating the interface needs privileges beyond access to the device node, so failure here
  // skips the test.
  if (!tun) GTEST_SKIP() << "cannot create a TUN device: " << tun.error().Text();
  auto name = (*tun)->Name();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, LinuxInterfaceName(UniqueName("t4 tun ")));
  EXPECT_EQ((*tun)->MTU().value_or(0), 1380);

  std::vector<uint8_t> buf(2000);
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1];
  // Starts as a success, so the later ASSERT_FALSE holds only if the reader stored an error. The
  // join orders that write before the check, so no lock is needed.
  base::Result<size_t> read = 0;
  std::thread reader([&] { read = (*tun)->Read(bufs, sizes, 16); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE((*tun)->Close());
  reader.join();
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::Is(read.error(), ErrAdapterClosed));
  EXPECT_TRUE((*tun)->Close());
}

// Speaks the UAPI protocol as a client would.
std::string Exchange(const std::string& path, const std::string& request) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed struct supplies the terminator.
  std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    ::close(s);
    // No valid reply has this text, so a caller comparing replies fails with a readable reason.
    return "connect failed";
  }
  // The server may hang up before it read everything (a request over the limit).
  for (size_t at = 0; at < request.size();) {
    // MSG_NOSIGNAL turns a hang-up by the server into an error return; SIGPIPE would otherwise
    // kill the test process.
    const ssize_t n = ::send(s, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += size_t(n);
  }
  ::shutdown(s, SHUT_WR);
  // The write side is now shut, so the server sees the end of input while its reply can still
  // arrive.
  std::string out;
  char buf[4096];
  // Both end of stream (0) and a reset (-1) stop the loop, keeping what came before.
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(s);
  return out;
}

TEST(Uapi, ServesGetAndSetWithErrno) {
  auto net = std::make_shared<testing::MemNetwork>();
  auto device = std::make_shared<Device>(std::make_shared<testing::MemAdapter>(),
                                         std::make_shared<testing::MemTransport>(net, "mem:u"),
                                         DeviceOptions{{}, nullptr, 1});
  const std::string name = UniqueName("t4uapi");
  auto server = UapiServer::Listen(UapiSocketPath(name), device);
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_FALSE(UapiServer::Listen(UapiSocketPath(name), device));  // a live socket is kept

  auto priv = *keys::NewPrivateKey();
  auto peer = keys::NewPrivateKey()->Public();
  // Device settings come before public_key, which opens the peer that allowed_ip then applies to;
  // the blank line ends the request.
  EXPECT_EQ(Exchange((*server)->Path(), "set=1\nprivate_key=" + priv.Hex() + "\nlisten_port=4242\n"
                                        "public_key=" + peer.Hex() + "\nallowed_ip=10.9.0.0/16\n\n"),
            "errno=0\n\n");
  // 22 is EINVAL. The get below still reports port 4242, so the rejected value changed nothing.
  EXPECT_EQ(Exchange((*server)->Path(), "set=1\nlisten_port=x\n\n"), "errno=22\n\n");
  const std::string got = Exchange((*server)->Path(), "get=1\n\n");
  EXPECT_TRUE(got.starts_with("private_key=" + priv.Hex() + "\nlisten_port=4242\n")) << got;
  EXPECT_TRUE(got.ends_with("allowed_ip=10.9.0.0/16\nerrno=0\n\n")) << got;

  // The standard tool reads the same socket.
  base::ProcessOptions wg;
  wg.argv = {"wg", "show", name, "dump"};
  wg.timeout = std::chrono::seconds(10);
  if (::access("/usr/bin/wg", X_OK) != 0) {
    GTEST_LOG_(INFO) << "wg is not installed (scripts/setup installs it); no wg show check";
  } else {
    auto r = base::RunProcess(base::Context::Background(), wg);
    ASSERT_TRUE(r.Ok()) << r.err;
    // wg prints keys in base64, hence String() here where the UAPI text used Hex().
    EXPECT_NE(r.out.find(priv.Public().String()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(peer.String()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("10.9.0.0/16"), std::string::npos) << r.out;
  }
  (*server)->Close();
  // Close must also remove the socket file.
  EXPECT_NE(::access(UapiSocketPath(name).c_str(), F_OK), 0);
  device->Close();
}

TEST(Uapi, HangsUpOnARequestOverTheLimitAndServesTheNext) {
  auto net = std::make_shared<testing::MemNetwork>();
  auto device = std::make_shared<Device>(std::make_shared<testing::MemAdapter>(),
                                         std::make_shared<testing::MemTransport>(net, "mem:u"),
                                         DeviceOptions{{}, nullptr, 1});
  // Guards logged, which the server may append to from another thread. Both are declared before
  // the server and so outlive it, as the callback holds them by reference.
  std::mutex mu;
  std::vector<std::string> logged;
  const std::string name = UniqueName("t4big");
  auto log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  };
  auto server = UapiServer::Listen(UapiSocketPath(name), device, log, 4096);
  ASSERT_TRUE(server) << server.error().Text();
  const std::string peer = keys::NewPrivateKey()->Public().Hex();
  // Applied whole, it would make the peer: the transport takes any "mem:" endpoint.
  const std::string request =
      "set=1\npublic_key=" + peer + "\nendpoint=mem:" + std::string(4096, 'x') + "\n\n";
  // The endpoint value alone exceeds the 4096-byte limit. An empty reply means the server hung up
  // without even an errno line.
  EXPECT_EQ(Exchange((*server)->Path(), request), "");
  {
    std::lock_guard lock(mu);
    // Must be an ASSERT, since the next line indexes the first entry.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "uapi: a request is longer than 4096 bytes; closing the connection");
  }
  // A device without key, port or peers reports only the errno line, so a partly applied request
  // would show up before it.
  EXPECT_EQ(Exchange((*server)->Path(), "get=1\n\n"), "errno=0\n\n");  // nothing was applied
  (*server)->Close();
  device->Close();
}

}  // namespace
}  // namespace tarn::wireguard
