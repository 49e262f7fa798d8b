// The relay and the STUN responder of tarnex-control, over real UDP sockets on loopback:
// registration by relay token, acknowledgements, forwarding with the sender's registered id,
// expiry, answers from the address that was asked, and the options.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/control/client.h"
#include "internal/magic/stun.h"
#include "internal/magic/udp_peer_test.h"
#include "internal/relay/frames.h"
#include "tools/control/server.h"
#include "tools/control/testing.h"

namespace tarn::controlserver {
namespace {

using magic::testing::Bytes;
using magic::testing::UdpPeer;
using net::Addr;
using namespace std::chrono_literals;

struct Node {
  uint32_t id = 0;
  relay::Token token{};
  std::string relay_addr;
};

class RelayServerTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = ControlServer::Start({.args = std::move(args),
                                        .clock = &clock_,
                                        .log = lines_.Fn(),
                                        .password_cost = TestCost()});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }

  Node Register() {
    auto client = control::NewClient(server_->URL());
    auto reg = client.Register(base::Context::Background(), {.anonymous = true,
                                                             .device_name = "pc",
                                                             .public_key = testing::NewPublicKey(),
                                                             .os = "linux",
                                                             .version = "1.0.0"});
    EXPECT_TRUE(reg) << reg.error().Text();
    if (!reg) return {};
    Node n{.id = reg->node.id, .relay_addr = reg->relay.addr};
    auto token = base::HexDecode(reg->relay.token);
    EXPECT_TRUE(token && token->size() == 16);
    std::copy(token->begin(), token->end(), n.token.begin());
    return n;
  }

  // The address a part logged ("relay: listening on UDP 127.0.0.1:40000").
  net::AddrPort Logged(std::string_view prefix) {
    if (auto rest = lines_.After(prefix)) return *net::ParseAddrPort(*rest);
    ADD_FAILURE() << "nothing logged as " << prefix;
    return {};
  }

  static Bytes Hello(const Node& n) {
    auto h = relay::EncodeHello(n.id, n.token);
    return Bytes(h.begin(), h.end());
  }

  static Bytes Data(uint8_t type, uint32_t id, Bytes packet) {
    Bytes f(5);
    relay::PutDataHeader(f, type, id);
    f.insert(f.end(), packet.begin(), packet.end());
    return f;
  }

  // Says hello and expects the acknowledgement of the socket's address.
  static void Join(const UdpPeer& sock, const net::AddrPort& relay, const Node& n) {
    sock.SendTo(relay, Hello(n));
    auto ack = sock.Recv(2s);
    ASSERT_TRUE(ack) << "no acknowledgement for node " << n.id;
    auto decoded = relay::DecodeHelloAck(ack->data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(net::AddrPort(Addr::FromBytes(decoded->AddressBytes()), decoded->port), sock.Addr());
    EXPECT_EQ(ack->from, relay) << "the answer comes from the address asked";
  }

  base::FakeClock clock_;
  testing::LogLines lines_;
  std::unique_ptr<ControlServer> server_;
};

TEST_F(RelayServerTest, RegistrationNamesTheRelayAndTokensAreChecked) {
  Start({"--relay-listen", "127.0.0.1:0"});
  const net::AddrPort relay = Logged("relay: listening on UDP ");
  Node a = Register();
  EXPECT_EQ(a.relay_addr, relay.String());

  UdpPeer sock;
  Node wrong_token = a;
  wrong_token.token[0] ^= 1;
  Node unknown = a;
  unknown.id = 4242;
  for (const Node& bad : {wrong_token, unknown}) sock.SendTo(relay, Hello(bad));
  Bytes longer = Hello(a);
  longer.push_back(0);
  sock.SendTo(relay, longer);
  Join(sock, relay, a);
  EXPECT_TRUE(sock.Drain().empty()) << "only the good hello is answered";
}

TEST_F(RelayServerTest, ForwardsWithTheSendersRegisteredID) {
  Start({"--relay-listen", "127.0.0.1:0"});
  const net::AddrPort relay = Logged("relay: listening on UDP ");
  Node a = Register(), b = Register();
  UdpPeer sa, sb, stranger;
  Join(sa, relay, a);
  Join(sb, relay, b);

  sa.SendTo(relay, Data(0x03, b.id, {1, 2, 3}));
  auto got = sb.Recv(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, Data(0x04, a.id, {1, 2, 3}));
  EXPECT_EQ(got->from, relay);

  // Not forwarded: from a socket that never said hello, to a node that did not, header only,
  // and frames of the relay's own direction.
  stranger.SendTo(relay, Data(0x03, b.id, {9}));
  sa.SendTo(relay, Data(0x03, 4242, {9}));
  sa.SendTo(relay, Data(0x03, b.id, {}));
  sa.SendTo(relay, Data(0x04, b.id, {9}));
  sb.SendTo(relay, Data(0x03, a.id, {7}));  // the barrier: this one must arrive
  got = sa.Recv(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, Data(0x04, b.id, {7}));
  EXPECT_TRUE(sb.Drain().empty());
}

TEST_F(RelayServerTest, RegistrationsFollowTheNodeAndExpire) {
  Start({"--relay-listen", "127.0.0.1:0"});
  const net::AddrPort relay = Logged("relay: listening on UDP ");
  Node a = Register(), b = Register();
  UdpPeer sa, sb, sb_moved;
  Join(sa, relay, a);
  Join(sb, relay, b);
  Join(sb_moved, relay, b);  // b's NAT gave it a new port

  sa.SendTo(relay, Data(0x03, b.id, {5}));
  auto got = sb_moved.Recv(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, Data(0x04, a.id, {5}));
  sb.SendTo(relay, Data(0x03, a.id, {6}));  // from b's old address: nobody's any more
  sb_moved.SendTo(relay, Data(0x03, a.id, {7}));
  got = sa.Recv(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, Data(0x04, b.id, {7}));

  clock_.Advance(2min);
  sa.SendTo(relay, Data(0x03, b.id, {8}));
  EXPECT_FALSE(sb_moved.Recv(200ms)) << "b's registration expired";
  Join(sb_moved, relay, b);
  Join(sa, relay, a);
  sa.SendTo(relay, Data(0x03, b.id, {9}));
  got = sb_moved.Recv(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, Data(0x04, a.id, {9}));
}

class RelayEverywhereTest : public RelayServerTest,
                            public ::testing::WithParamInterface<std::string> {};

TEST_P(RelayEverywhereTest, AnswersFromTheAddressAsked) {
  const std::string all = GetParam();
  Start({"--relay-listen", all, "--relay", "198.18.0.1:3478", "--stun-listen", all});
  const auto relay_port = Logged("relay: listening on UDP ").Port();
  const auto stun_port = Logged("stun: listening on UDP ").Port();
  Node a = Register();
  EXPECT_EQ(a.relay_addr, "198.18.0.1:3478") << "--relay names the relay";

  UdpPeer sock;
  for (const auto ip :
       {std::array<uint8_t, 4>{127, 0, 0, 1}, std::array<uint8_t, 4>{127, 0, 0, 3}}) {
    SCOPED_TRACE(Addr::V4(ip).String());
    Join(sock, net::AddrPort(Addr::V4(ip), relay_port), a);

    const net::AddrPort stun(Addr::V4(ip), stun_port);
    auto req = magic::NewBindingRequest();
    ASSERT_TRUE(req);
    sock.SendTo(stun, req->bytes);
    auto got = sock.Recv(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, stun);
    auto resp = magic::ParseBindingResponse(got->data);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->tx, req->tx);
    EXPECT_EQ(resp->mapped, sock.Addr());
  }
}

INSTANTIATE_TEST_SUITE_P(IPv4AndDualStack, RelayEverywhereTest,
                         ::testing::Values("0.0.0.0:0", "[::]:0"));

TEST_F(RelayServerTest, STUNIgnoresAllButBindingRequests) {
  Start({"--stun-listen", "127.0.0.1:0"});
  const auto stun = Logged("stun: listening on UDP ");
  UdpPeer sock;
  auto req = magic::NewBindingRequest();
  ASSERT_TRUE(req);
  const Bytes success = magic::EncodeBindingSuccess(req->tx, sock.Addr());
  sock.SendTo(stun, success);
  sock.SendTo(stun, Bytes{1, 2, 3});
  sock.SendTo(stun, req->bytes);
  auto got = sock.Recv(2s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(magic::ParseBindingResponse(got->data));
  EXPECT_TRUE(sock.Drain().empty());
}

// The UDP services have threads of their own: HTTP requests that hold every thread of the
// HTTP server do not hold up a STUN answer or the relay.
TEST_F(RelayServerTest, UDPServicesAnswerWhileEveryHTTPThreadIsBusy) {
  Start({"--relay-listen", "127.0.0.1:0", "--stun-listen", "127.0.0.1:0"});
  const auto relay = Logged("relay: listening on UDP ");
  const auto stun = Logged("stun: listening on UDP ");
  const Node a = Register();
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  server_->Http().AddFilter([gate](const HttpRequest& req) {
    if (req.path != "/hold") return FilterAction{};
    std::unique_lock lock(gate->mu);
    ++gate->held;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
    return FilterAction{};
  });
  std::vector<std::unique_ptr<testing::RawConnection>> holders;
  for (int i = 0; i < 2; ++i) {  // the server's HTTP threads
    holders.push_back(std::make_unique<testing::RawConnection>(*server_));
    holders.back()->Send(testing::RequestHead("GET", "/hold", {}, 0));
  }
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->held == 2; }));
  }
  UdpPeer sock;
  auto req = magic::NewBindingRequest();
  ASSERT_TRUE(req);
  sock.SendTo(stun, req->bytes);
  auto got = sock.Recv(5s);
  EXPECT_TRUE(got && magic::ParseBindingResponse(got->data));
  Join(sock, relay, a);
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  for (auto& h : holders) EXPECT_TRUE(h->ReadReply());
}

TEST(RelayOptionsTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--relay-listen", "0.0.0.0:0"},
       "relay: --relay-listen on all addresses needs --relay to name the address nodes use"},
      {{"--relay-listen", "relay.example:3478"},
       "relay: --relay-listen: listen on relay.example:3478: not an IP address"},
      {{"--stun-listen", "3478"}, "stun: --stun-listen: address \"3478\": missing port"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto server = ControlServer::Start({.args = args, .password_cost = TestCost()});
    ASSERT_FALSE(server) << c.error;
    EXPECT_EQ(server.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace tarn::controlserver
