/*
 * Runs the mesh connections over real loopback sockets, through a Daemon with a default Config and
 * through the system functions directly, and then with hooks in their place. Listeners ask for
 * port 0 and PortOf reads back the port they got, so parallel tests do not collide. Where a call
 * has to block, a second thread or a short limit keeps the test moving, and the error kind shows
 * what ended the wait.
 */
#include "internal/client/mesh_net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/base/fdwait.h"
#include "internal/base/loopback_test.h"
#include "internal/client/daemon.h"
#include "internal/base/stream.h"
#include "internal/net/ip_addr.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;

uint16_t PortOf(const MeshListener& l) {
  const std::string addr = l.Addr();
  // The last colon is the port's, also in [::1]:4000.
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

TEST(MeshNet, DialAndListenCarryBytesBothWays) {
  auto d = Daemon::New(std::nullopt, Config{});
  // Both families go through the same steps, which also covers the bracketed form of the address.
  for (const char* ip : {"127.0.0.1", "::1"}) {
    auto listener = d->TarnListen(ip, 0);
    ASSERT_TRUE(listener) << listener.error().Text();
    const uint16_t port = PortOf(**listener);
    ASSERT_NE(port, 0);
    EXPECT_EQ((*listener)->Addr(), JoinHostPort(ip, port));

    // The accepted side knows its caller, and its half-close reaches the caller while it
    // still reads what the caller sends afterwards.
    std::string caller_ip, after;
    // The thread echoes four bytes, half-closes, then reads four more. A failed ASSERT in here
    // leaves only the lambda, not the test.
    std::thread server([&] {
      auto caller = (*listener)->AcceptCaller(base::Context::Background());
      ASSERT_TRUE(caller) << caller.error().Text();
      if (auto ap = net::ParseAddrPort(caller->remote)) caller_ip = ap->Addr().String();
      uint8_t buf[4];
      ASSERT_TRUE(base::ReadFull(*caller->conn, buf));
      ASSERT_TRUE(caller->conn->Write(base::ByteView(buf, 4)));
      caller->conn->CloseWrite();
      uint8_t more[4];
      ASSERT_TRUE(base::ReadFull(*caller->conn, more));
      after.assign(more, more + 4);
      caller->conn->Close();
    });
    auto conn = d->TarnDial(base::Context::Background(), ip, port);
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE((*conn)->Write(base::AsBytes("ping")));
    uint8_t back[4];
    ASSERT_TRUE(base::ReadFull(**conn, back));
    EXPECT_EQ(std::string(back, back + 4), "ping");
    uint8_t rest[1];
    // Reading 0 bytes without an error is the end of the stream, here brought about by CloseWrite.
    // The write that follows shows that the other direction is still open.
    auto end = (*conn)->Read(rest);
    ASSERT_TRUE(end) << end.error().Text();
    EXPECT_EQ(*end, 0u) << "the half-close did not arrive";
    ASSERT_TRUE((*conn)->Write(base::AsBytes("more")));
    // caller_ip and after are written by the thread, so they may be read only after the join.
    server.join();
    EXPECT_EQ(caller_ip, ip);
    EXPECT_EQ(after, "more");
    (*listener)->Close();
  }
}

TEST(MeshNet, CloseEndsAWaitingAcceptAndFreesThePort) {
  auto listener = ListenSystemTCP("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const uint16_t port = PortOf(**listener);
  std::atomic<bool> ended{false};
  // Starts as a failure of another kind, so the ErrListenerClosed check below cannot pass on the
  // initial value.
  base::Result<MeshConn> got = base::Fail(base::Error("not yet"));
  std::thread waiter([&] {
    got = (*listener)->Accept(base::Context::Background());
    ended = true;
  });
  // Gives the thread time to get into Accept, so that Close meets a task that is really waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended);
  (*listener)->Close();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrListenerClosed)) << got.error().Text();
  // An Accept that starts after Close fails at once, without touching the descriptor.
  EXPECT_FALSE((*listener)->Accept(base::Context::Background()));

  // The port can be listened on again although the old listener object still lives.
  auto again = ListenSystemTCP("127.0.0.1", port);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST(MeshNet, AcceptAndDialEndWithTheirContext) {
  auto listener = ListenSystemTCP("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  // No one dials, so only the context's 50 ms can end this.
  auto got = (*listener)->Accept(ctx);
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << got.error().Text();

  // A listener whose queue is full drops new handshakes, so a dial to it can only wait.
  const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // With a backlog of 0 Linux still queues one connection. The first dial below takes that place
  // and, as nothing accepts, keeps it.
  ASSERT_EQ(::listen(full, 0), 0);
  ::getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  auto queued = DialSystemTCP(base::Context::Background(), "127.0.0.1", port, 1s);
  ASSERT_TRUE(queued) << queued.error().Text();

  // Here the dial's own limit runs out, which reads ErrTimeout. The next dial has a limit of 10 s
  // and a context of 50 ms, so the context ends it and the kind is ErrDeadlineExceeded.
  auto waited = DialSystemTCP(base::Context::Background(), "127.0.0.1", port, 50ms);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::ErrTimeout)) << waited.error().Text();
  auto [dial_ctx, end_dial] = base::WithTimeout(base::Context::Background(), 50ms);
  auto ended = DialSystemTCP(dial_ctx, "127.0.0.1", port, 10s);
  end_dial();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrDeadlineExceeded)) << ended.error().Text();
  ::close(full);
}

TEST(MeshNet, FailuresNameTheAddress) {
  auto taken = ListenSystemTCP("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  const uint16_t port = PortOf(**taken);
  // SO_REUSEADDR does not let two sockets listen on one address and port at once, so the bind
  // fails. Only the start of the text is compared; the system's wording follows it.
  auto twice = ListenSystemTCP("127.0.0.1", port);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Text().starts_with("listen tcp " + (*taken)->Addr() + ": bind: "))
      << twice.error().Text();

  // Held where nothing listens: the port just let go could be a parallel test's listener.
  const base::testing::RefusingLoopbackPort nobody;
  auto refused = DialSystemTCP(base::Context::Background(), "127.0.0.1", nobody.Port(), 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dial tcp 127.0.0.1:" + std::to_string(nobody.Port()) +
                                        ": connect: Connection refused");

  // Fails while the address is parsed, before a socket is made.
  EXPECT_FALSE(ListenSystemTCP("not-an-address", 1));
}

TEST(MeshNet, HooksReplaceTheSystemSockets) {
  Config cfg;
  std::string dialled, listened;
  // The hooks note what they were asked for and then fail. Getting exactly their error back shows
  // that the daemon called them and did not fall back to system sockets, so the mesh addresses
  // below need not exist on this machine.
  cfg.tarn_dial = [&](const base::Context&, std::string_view ip, uint16_t port) -> base::Result<MeshConn> {
    dialled = JoinHostPort(ip, port);
    return base::Fail(base::Error("user-space stack: no route"));
  };
  cfg.tarn_listen = [&](std::string_view ip, uint16_t port)
      -> base::Result<std::shared_ptr<MeshListener>> {
    listened = JoinHostPort(ip, port);
    return base::Fail(base::Error("user-space stack: port taken"));
  };
  auto d = Daemon::New(std::nullopt, cfg);
  auto conn = d->TarnDial(base::Context::Background(), "100.64.0.9", 41823);
  auto listener = d->TarnListen("100.64.0.5", 41822);
  EXPECT_EQ(conn.error().Text(), "user-space stack: no route");
  EXPECT_EQ(listener.error().Text(), "user-space stack: port taken");
  EXPECT_EQ(dialled, "100.64.0.9:41823");
  EXPECT_EQ(listened, "100.64.0.5:41822");
  EXPECT_EQ(JoinHostPort("fd7a::1", 80), "[fd7a::1]:80");
}

}  // namespace
}  // namespace tarn::client
