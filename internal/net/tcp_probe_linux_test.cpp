#include "internal/net/tcp_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "internal/base/unique_fd.h"

namespace tarn::net {
namespace {

using namespace std::chrono_literals;

// A TCP socket bound to a free loopback port, listening or not; its "127.0.0.1:PORT".
struct Port {
  base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::string address;

  explicit Port(bool listening) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd.Get(), 4), 0);
    }
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
};

TEST(ProbeTcp, TellsAListenerFromAPortThatRefusesAndFromNoAnswer) {
  const Port listening(true);
  const Port bound_only(false);  // held, so that nothing else takes the port meanwhile
  EXPECT_EQ(ProbeTcp(listening.address, 5s), TcpProbe::kAccepted);
  EXPECT_EQ(ProbeTcp(bound_only.address, 5s), TcpProbe::kRefused);
  // An address that does not resolve, or without a port, is no answer and never "refused".
  EXPECT_EQ(ProbeTcp("127.0.0.1:no-such-service", 5s), TcpProbe::kNoAnswer);
  EXPECT_EQ(ProbeTcp("127.0.0.1", 5s), TcpProbe::kNoAnswer);
}

}  // namespace
}  // namespace tarn::net
