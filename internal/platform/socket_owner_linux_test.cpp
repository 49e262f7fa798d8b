// The owner of a connection's far end, asked of the kernel for real loopback connections:
// this program's own, one opened by another account in a child process, one not yet accepted,
// and one whose far end was closed (the kernel still keeps it, with no owner to tell).
#include "internal/platform/socket_owner.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/unique_fd.h"
#include "internal/platform/other_account_testing.h"

namespace tarn::platform {
namespace {

using testing::kOtherAccount;

// Both ends of a socket as the kernel names them.
net::AddrPort EndOf(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  EXPECT_EQ(peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len), 0);
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {net::Addr::V4({b[0], b[1], b[2], b[3]}), ntohs(in->sin_port)};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  return {net::Addr::FromBytes({reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16}),
          ntohs(in6->sin6_port)};
}

struct Loopback {
  int family;
  const char* name;
};

// A listener on the loopback address of the family, or none where the family has none.
base::UniqueFd Listen(const Loopback& lo) {
  base::UniqueFd fd(::socket(lo.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (lo.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof *in6;
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.Get(), 8) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

base::UniqueFd Connect(int listener) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len);
  base::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  return fd;
}

constexpr Loopback kLoopbacks[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};

TEST(PeerAccount, NamesTheOwnerOfBothEndsOfThisProgramsConnection) {
  for (const Loopback& lo : kLoopbacks) {
    base::UniqueFd listener = Listen(lo);
    if (!listener.Valid()) continue;  // a machine without IPv6 on its loopback
    base::UniqueFd client = Connect(listener.Get());
    // Not accepted yet: the waiting connection is its listener's.
    EXPECT_EQ(PeerAccount(EndOf(client.Get(), false), EndOf(client.Get(), true)).value(),
              geteuid())
        << lo.name;
    base::UniqueFd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(PeerAccount(EndOf(server.Get(), false), EndOf(server.Get(), true)).value(),
              geteuid())
        << lo.name;
    // Ends that no connection has.
    const net::AddrPort far(EndOf(server.Get(), true).Addr(), 1);
    auto none = PeerAccount(EndOf(server.Get(), false), far);
    ASSERT_FALSE(none) << lo.name;
    EXPECT_TRUE(base::Is(none.error(), ErrNoSocket)) << none.error().Text();
  }
}

// Another account's connection is that account's; once that account has closed it, the kernel
// keeps the connection for a while without an owner, and nobody is named for it (the kernel
// would say "root" of such a remainder).
TEST(PeerAccount, NamesAnotherAccountAndNobodyOnceItHasClosed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  base::UniqueFd listener = Listen(kLoopbacks[0]);
  ASSERT_TRUE(listener.Valid());
  sockaddr_storage to{};
  socklen_t to_len = sizeof to;
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&to), &to_len), 0);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // System calls only, as in any child of a program with threads.
    ::close(hold[1]);
    if (!testing::BecomeOtherAccount()) ::_exit(2);
    // Made after the change of account: a socket belongs to the account that makes it.
    const int conn = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(conn, reinterpret_cast<sockaddr*>(&to), to_len) != 0) {
      ::_exit(2);
    }
    char c;
    (void)!::read(hold[0], &c, 1);  // until the parent has asked
    ::_exit(0);
  }
  ::close(hold[0]);
  base::UniqueFd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.Valid());
  const net::AddrPort local = EndOf(server.Get(), false), remote = EndOf(server.Get(), true);
  EXPECT_EQ(PeerAccount(local, remote).value(), kOtherAccount);

  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's end is closed: it sent its end of the stream, which this side reads.
  pollfd p{.fd = server.Get(), .events = POLLIN};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  auto gone = PeerAccount(local, remote);
  ASSERT_FALSE(gone) << "owner " << gone.value();
  EXPECT_TRUE(base::Is(gone.error(), ErrNoSocket));
}

// The owner of what listens at an address: this program's own listener on either loopback,
// another account's, and nothing at all.
TEST(ListenerAccount, NamesWhoseProgramListensThere) {
  for (const Loopback& lo : kLoopbacks) {
    base::UniqueFd listener = Listen(lo);
    if (!listener.Valid()) continue;  // no such loopback here
    const net::AddrPort at = EndOf(listener.Get(), false);
    EXPECT_EQ(ListenerAccount(at.String(), std::chrono::seconds(5)).value(), ProgramAccount().id)
        << at.String();
  }
  base::UniqueFd bound_only(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(bound_only.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto none = ListenerAccount(EndOf(bound_only.Get(), false).String(), std::chrono::seconds(5));
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoListener));

  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  testing::ForeignListener foreign(1, 1);
  ASSERT_NE(foreign.Port(), 0);
  auto owner = ListenerAccount("127.0.0.1:" + std::to_string(foreign.Port()),
                               std::chrono::seconds(5));
  EXPECT_EQ(owner.value(), kOtherAccount);
  EXPECT_FALSE(MayBeTheService(*owner));
  EXPECT_TRUE(MayBeTheService(0));
  EXPECT_TRUE(MayBeTheService(ProgramAccount().id));
  EXPECT_EQ(foreign.NextCaller(), 0);  // it saw a caller that sent nothing
}

}  // namespace
}  // namespace tarn::platform
