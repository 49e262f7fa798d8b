// The relay and the STUN responder of tarnex-control, over real UDP sockets on loopback:
// registration by relay token, acknowledgements, forwarding with the sender's registered id
// between nodes that the map links only, moves that a replayed hello cannot make, expiry,
// answers from the address that was asked, and the options.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/control/client.h"
#include "internal/magic/stun.h"
#include "internal/magic/udp_peer_test.h"
#include "internal/relay/frames.h"
#include "tools/control/server.h"
#include "tools/control/test_api.h"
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
  std::string node_token;
};

// The accounts of the relay's tests.
constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

class RelayServerTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--listen",  "127.0.0.1:0",         "--test-api",
                                     "--account", "ann@example.com:pw", "--account",
                                     "bob@example.com:pw"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = ControlServer::Start({.args = std::move(args),
                                        .clock = &clock_,
                                        .log = lines_.Fn(),
                                        .password_cost = TestCost()});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }

  // A node of the account, or an anonymous one without.
  Node Register(std::string email = "") {
    auto client = control::NewClient(server_->URL());
    auto reg = client.Register(base::Context::Background(),
                               {.email = email,
                                .password = email.empty() ? "" : "pw",
                                .anonymous = email.empty(),
                                .device_name = "pc",
                                .public_key = testing::NewPublicKey(),
                                .os = "linux",
                                .version = "1.0.0"});
    EXPECT_TRUE(reg) << reg.error().Text();
    if (!reg) return {};
    Node n{.id = reg->node.id, .relay_addr = reg->relay.addr, .node_token = reg->node_token};
    auto token = base::HexDecode(reg->relay.token);
    EXPECT_TRUE(token && token->size() == 16);
    std::copy(token->begin(), token->end(), n.token.begin());
    return n;
  }

  // The node's map request, naming its endpoints.
  void Report(const Node& n, std::vector<std::string> endpoints) {
    auto client = control::NewClient(server_->URL());
    auto map = client.Map(base::Context::Background(), n.node_token,
                          {.endpoints = std::move(endpoints), .version = "1.0.0"});
    EXPECT_TRUE(map) << map.error().Text();
  }

  // Whether a frame from `from` (as the node registered there) to node `to` reaches `at`.
  bool Reaches(const UdpPeer& from, const Node& to, const UdpPeer& at, uint8_t mark) {
    from.SendTo(relay_, Data(0x03, to.id, {mark}));
    for (auto got = at.Recv(300ms); got; got = at.Recv(300ms)) {
      if (got->data.back() == mark) return true;
    }
    return false;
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
  net::AddrPort relay_;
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
  Node a = Register(kAnn), b = Register(kAnn);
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

// Frames pass only between nodes that see each other in the map: of one account, or the two
// ends of a live session. An anonymous PC reaches no other node but its session's.
TEST_F(RelayServerTest, ForwardsOnlyBetweenNodesThatTheMapLinks) {
  Start({"--relay-listen", "127.0.0.1:0"});
  relay_ = Logged("relay: listening on UDP ");
  const Node ann1 = Register(kAnn), ann2 = Register(kAnn), bob = Register(kBob),
             anon = Register();
  UdpPeer s_ann1, s_ann2, s_bob, s_anon;
  Join(s_ann1, relay_, ann1);
  Join(s_ann2, relay_, ann2);
  Join(s_bob, relay_, bob);
  Join(s_anon, relay_, anon);
  const struct {
    const char* what;
    const UdpPeer& from;
    const Node& to;
    const UdpPeer& at;
    bool reaches;
  } cases[] = {
      {"within ann's network", s_ann1, ann2, s_ann2, true},
      {"back within it", s_ann2, ann1, s_ann1, true},
      {"ann to bob", s_ann1, bob, s_bob, false},
      {"bob to ann", s_bob, ann1, s_ann1, false},
      {"anonymous to ann", s_anon, ann1, s_ann1, false},
      {"ann to the anonymous PC", s_ann1, anon, s_anon, false},
  };
  uint8_t mark = 0;
  for (const auto& c : cases) EXPECT_EQ(Reaches(c.from, c.to, c.at, ++mark), c.reaches) << c.what;

  // A session of ann's node with the anonymous PC (a helper outside its network) links the two
  // while it lasts.
  const auto reply = testing::Call(*server_, "POST", "/test/session",
                                   TestSession{.viewer = ann1.id, .host = anon.id, .guest = true,
                                               .seconds = 60});
  ASSERT_EQ(reply.code, 200);
  clock_.Advance(3s);  // past what the relay last heard of the two
  EXPECT_TRUE(Reaches(s_anon, ann1, s_ann1, ++mark)) << "within the session";
  EXPECT_TRUE(Reaches(s_ann1, anon, s_anon, ++mark)) << "within the session";
  EXPECT_FALSE(Reaches(s_anon, ann2, s_ann2, ++mark)) << "another node of ann's";
  Join(s_ann1, relay_, ann1);
  Join(s_anon, relay_, anon);
  clock_.Advance(61s);
  Join(s_ann1, relay_, ann1);
  Join(s_anon, relay_, anon);
  EXPECT_FALSE(Reaches(s_anon, ann1, s_ann1, ++mark)) << "after the session";
}

// A hello sent again from elsewhere moves nothing while the node's own address still sends: the
// node's frames keep their way, and the other address's frames are not the node's. A node that
// really moved is followed at once when it names its new address to the control server, and
// otherwise once its old address has been quiet for 45 s.
TEST_F(RelayServerTest, AReplayedHelloMovesNothing) {
  Start({"--relay-listen", "127.0.0.1:0"});
  relay_ = Logged("relay: listening on UDP ");
  const Node a = Register(kAnn), b = Register(kAnn);
  UdpPeer sa, sb, replayer;
  Join(sa, relay_, a);
  Join(sb, relay_, b);
  // The replayer's hello is answered (as every good hello is) but takes nothing over.
  Join(replayer, relay_, b);
  uint8_t mark = 0;
  EXPECT_TRUE(Reaches(sa, b, sb, ++mark)) << "b's frames still go to b";
  EXPECT_FALSE(Reaches(replayer, a, sa, ++mark)) << "the replayer speaks as b";
  clock_.Advance(30s);
  Join(sb, relay_, b);  // b's own next hello
  clock_.Advance(30s);
  Join(replayer, relay_, b);
  EXPECT_TRUE(Reaches(sa, b, sb, ++mark)) << "b said hello 30 s ago";
  EXPECT_TRUE(Reaches(sb, a, sa, ++mark)) << "b's own frames";

  // b moves: its old address goes quiet. 45 s later its hello from the new one takes over.
  UdpPeer moved;
  Join(moved, relay_, b);
  EXPECT_FALSE(Reaches(sa, b, moved, ++mark)) << "b was heard just now";
  clock_.Advance(45s);
  Join(sa, relay_, a);
  Join(moved, relay_, b);
  EXPECT_TRUE(Reaches(sa, b, moved, ++mark)) << "the old address was quiet for 45 s";
  EXPECT_FALSE(Reaches(sb, a, sa, ++mark)) << "b's old address is nobody's any more";

  // b moves again and names its new address in a map request: its frames from there pass at
  // once, before it says hello there again.
  UdpPeer again;
  Join(again, relay_, b);
  EXPECT_FALSE(Reaches(again, a, sa, ++mark)) << "not named yet";
  Report(b, {again.Addr().String()});
  clock_.Advance(1s);  // the relay asks the store of a claim at most once a second
  EXPECT_TRUE(Reaches(again, a, sa, ++mark)) << "named by the node itself";
  EXPECT_TRUE(Reaches(sa, b, again, ++mark));
  EXPECT_TRUE(lines_.After("relay: node " + std::to_string(b.id) + " at " + again.Addr().String()))
      << "the move is logged";
}

TEST_F(RelayServerTest, RegistrationsExpire) {
  Start({"--relay-listen", "127.0.0.1:0"});
  relay_ = Logged("relay: listening on UDP ");
  Node a = Register(kAnn), b = Register(kAnn);
  UdpPeer sa, sb;
  Join(sa, relay_, a);
  Join(sb, relay_, b);
  clock_.Advance(2min);
  EXPECT_FALSE(Reaches(sa, b, sb, 1)) << "the registrations expired";
  Join(sb, relay_, b);
  Join(sa, relay_, a);
  EXPECT_TRUE(Reaches(sa, b, sb, 2));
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
  const Node a = Register(kAnn);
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
