// The HTTP server when the process has no descriptor left: a failed accept waits on the
// server's clock before the next one, instead of trying again at once without end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "tools/control/server.h"
#include "tools/control/testing.h"
#include "tools/control/testing_linux.h"

namespace tarn::controlserver {
namespace {

namespace ts = testing;
using namespace std::chrono_literals;

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST(HttpAcceptTest, WithNoDescriptorLeftAcceptWaitsOnTheClock) {
  base::FakeClock clock;
  ts::LogLines lines;
  auto started = ControlServer::Start({.args = {"--listen", "127.0.0.1:0"},
                                       .clock = &clock,
                                       .log = lines.Fn(),
                                       .password_cost = TestCost()});
  ASSERT_TRUE(started) << started.error().Text();
  auto& server = **started;
  const uint16_t port = ts::RawConnection::Port(server);
  // The test's own connection is made while descriptors are left.
  ts::RawConnection before(port);
  before.Send(ts::RequestHead("GET", "/api/v1/nothing-here", {}, 0));
  ASSERT_TRUE(before.ReadReply());

  sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto to_server = reinterpret_cast<const sockaddr*>(&addr);
  const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(spare, 0);
  const timeval patience{.tv_sec = 10};
  ::setsockopt(spare, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::vector<int> hogs;
  {
    ts::LoweredLimit limit(RLIMIT_NOFILE, OpenDescriptors() + 16);
    // Connections that the server accepts until neither side has a descriptor left.
    for (int fd; (fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0;) {
      hogs.push_back(fd);
      ASSERT_EQ(::connect(fd, to_server, sizeof addr), 0);
    }
    // The spare's connection waits for an accept that finds no descriptor.
    ASSERT_EQ(::connect(spare, to_server, sizeof addr), 0);
    ASSERT_TRUE(clock.AwaitPending(1)) << "no pause after the failed accept";
    EXPECT_EQ(lines.Count("http: accept: "), 1u);
    for (const int fd : hogs) ::close(fd);
  }
  clock.Advance(1s);
  const std::string request = ts::RequestHead("GET", "/api/v1/nothing-here", {}, 0);
  ASSERT_EQ(::write(spare, request.data(), request.size()), ssize_t(request.size()));
  char reply[12] = {};
  ASSERT_EQ(::read(spare, reply, sizeof reply), ssize_t(sizeof reply));
  EXPECT_EQ(std::string_view(reply, sizeof reply), "HTTP/1.1 404");
  ::close(spare);
}

}  // namespace
}  // namespace tarn::controlserver
