// The HTTP server's limits, through raw connections: a HEAD is answered without a body, a
// framing that hides a body's end is refused, a body is read only when its route would take
// it, bodies in flight share a memory budget with room kept for node tokens, each token within
// a share, bodies must keep a pace, fields past their limits are refused, and
// connections are bounded, the longest idle one, then an anonymous body still coming, making
// room for a new one.
#include "tools/control/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/control/client.h"
#include "internal/httpserve/address_key.h"
#include "internal/httpserve/body_budget.h"
#include "internal/httpserve/hidden_body_end_test.h"
#include "tools/control/testing.h"

namespace tarn::controlserver {
namespace {

namespace ts = testing;
using namespace std::chrono_literals;

std::unique_ptr<ControlServer> StartWithLimits(HttpLimits limits,
                                               std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"--listen", "127.0.0.1:0", "--test-api"});
  auto server = ControlServer::Start(
      {.args = std::move(args), .password_cost = TestCost(), .http = limits});
  EXPECT_TRUE(server) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

// A node token of a fresh anonymous registration.
std::string NodeToken(const ControlServer& server) {
  auto reg = control::NewClient(server.URL())
                 .Register(base::Context::Background(), {.anonymous = true,
                                                         .device_name = "pc",
                                                         .public_key = ts::NewPublicKey(),
                                                         .os = "linux",
                                                         .version = "1.0.0"});
  EXPECT_TRUE(reg) << reg.error().Text();
  return reg ? reg->node_token : "";
}

TEST(HttpLimitsTest, ABodyIsReadOnlyWhenItsRouteWouldTakeIt) {
  auto server = ts::StartServer();
  ASSERT_NE(server, nullptr);
  const std::string bearer = "Authorization: Bearer " + NodeToken(*server);
  const struct {
    std::string label;
    std::string method, path;
    std::vector<std::string> headers;
    size_t length;
    int status;
  } cases[] = {
      {"a registration of 32 MiB", "POST", "/api/v1/register", {}, 32 << 20, 413},
      {"a map request without a token", "POST", "/api/v1/map", {}, 1000, 401},
      {"a map request with an unknown token",
       "POST",
       "/api/v1/map",
       {"Authorization: Bearer 00ff"},
       1000,
       401},
      {"a map request over its limit", "POST", "/api/v1/map", {bearer}, 8 << 20, 413},
      {"a vault item without a session",
       "POST",
       "/api/v1/vault/items",
       {"Authorization: Bearer 00ff"},
       1000,
       401},
      {"a vault request from a foreign page",
       "POST",
       "/api/v1/vault/login",
       {"Origin: https://evil.example"},
       1000,
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ts::RawConnection conn(*server);
    // Answered although the body never comes.
    EXPECT_EQ(conn.Exchange(ts::RequestHead(c.method, c.path, c.headers, c.length)), c.status);
  }
}

const std::string kNowhere = ts::RequestHead("GET", "/api/v1/nothing-here", {}, 0);

TEST(HttpLimitsTest, AConnectionGoesOnAfterASmallBodyWasRefused) {
  auto server = ts::StartServer();
  ASSERT_NE(server, nullptr);
  ts::RawConnection conn(*server);
  const std::string body = R"({"version":"1.0.0"})";
  EXPECT_EQ(conn.Exchange(ts::RequestHead("POST", "/api/v1/map", {}, body.size()) + body), 401);
  EXPECT_EQ(conn.Exchange(kNowhere), 404);
}

// A HEAD is answered with the head a GET would have had and no body, so that the next answer
// on a kept connection is read as that answer.
TEST(HttpLimitsTest, AHeadIsAnsweredWithoutABody) {
  auto server = ts::StartServer();
  ASSERT_NE(server, nullptr);
  ts::RawConnection conn(*server);
  conn.Send("HEAD /ip HTTP/1.1\r\nHost: x\r\n\r\nGET /ip HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = conn.ReadReply(10s, /*to_head=*/true);
  ASSERT_TRUE(head);
  EXPECT_NE(head->head.find("Content-Length: "), std::string::npos) << head->head;
  auto get = conn.ReadReply();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200) << get->head;
  EXPECT_NE(get->body.find("127.0.0.1"), std::string::npos) << get->body;
}

// A request whose framing hides where its body ends is refused, and what follows it is never
// read as a request of its own.
TEST(HttpLimitsTest, AFramingThatHidesTheBodysEndIsRefusedAndEndsTheConnection) {
  auto server = ts::StartServer();
  ASSERT_NE(server, nullptr);
  for (const auto& c : httpserve::testing::kHiddenBodyEnds) {
    SCOPED_TRACE(c.label);
    ts::RawConnection conn(*server);
    conn.Send("POST /api/v1/nothing-here HTTP/1.1\r\nHost: h\r\n" + std::string(c.fields) +
              "\r\n" + httpserve::testing::Smuggled("/ip"));
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << reply->head;
    EXPECT_TRUE(conn.ClosedByServer());
    EXPECT_FALSE(conn.ReadReply(100ms)) << "the body was answered as a request";
  }
}

TEST(HttpLimitsTest, BodiesInFlightShareAMemoryBudget) {
  auto server = StartWithLimits({.max_body_memory = 300 << 10});
  ASSERT_NE(server, nullptr);
  const std::string bearer = "Authorization: Bearer " + NodeToken(*server);
  const std::string body = R"({"version":"1.0.0"})" + std::string((200 << 10) - 19, ' ');
  const std::string head =
      ts::RequestHead("POST", "/api/v1/map", {bearer, "Expect: 100-continue"}, body.size());

  ts::RawConnection first(*server);
  // The server took the body's room before it asks for the body.
  ASSERT_EQ(first.Exchange(head), 100);
  ts::RawConnection second(*server);
  EXPECT_EQ(second.Exchange(head), 503);
  EXPECT_EQ(first.Exchange(body), 200);
  // The room is given back with the answer.
  ts::RawConnection third(*server);
  EXPECT_EQ(third.Exchange(head), 100);
}

TEST(HttpLimitsTest, AtTheConnectionBoundTheLongestIdleConnectionMakesRoom) {
  auto server = StartWithLimits({.max_connections = 2});
  ASSERT_NE(server, nullptr);
  ts::RawConnection oldest(*server);
  ASSERT_EQ(oldest.Exchange(kNowhere), 404);
  ts::RawConnection newer(*server);
  ASSERT_EQ(newer.Exchange(kNowhere), 404);

  ts::RawConnection third(*server);
  EXPECT_EQ(third.Exchange(kNowhere), 404);
  EXPECT_TRUE(oldest.ClosedByServer());
  EXPECT_EQ(newer.Exchange(kNowhere), 404);
}

TEST(HttpLimitsTest, WithEveryConnectionBusyANewOneHearsThatTheServerIsBusy) {
  auto server = StartWithLimits({.max_connections = 2});
  ASSERT_NE(server, nullptr);
  const std::string bearer = "Authorization: Bearer " + NodeToken(*server);
  const std::string head =
      ts::RequestHead("POST", "/api/v1/map", {bearer, "Expect: 100-continue"}, 100);
  std::vector<std::unique_ptr<ts::RawConnection>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<ts::RawConnection>(*server));
    ASSERT_EQ(busy.back()->Exchange(head), 100);  // in the middle of a request: not idle
  }
  ts::RawConnection third(*server);
  EXPECT_EQ(third.Exchange(kNowhere), 503);
  EXPECT_TRUE(third.ClosedByServer());
}

// Anonymous registrations whose bodies are still coming take only the unreserved room of
// the body budget and give their places way: a node with its token is served all the same.
TEST(HttpLimitsTest, AnonymousBodiesLeaveRoomForRequestsWithANodeToken) {
  const struct {
    std::string label;
    HttpLimits limits;
    bool anonymous_refused;  // a third anonymous body hears that the server is busy
  } cases[] = {
      {"the budget's unreserved room taken",
       {.max_body_memory = 64 << 10, .reserved_body_memory = 32 << 10},
       true},
      {"every place taken", {.max_connections = 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto server = StartWithLimits(c.limits);
    ASSERT_NE(server, nullptr);
    const std::string bearer = "Authorization: Bearer " + NodeToken(*server);
    const std::string anonymous =
        ts::RequestHead("POST", "/api/v1/register", {"Expect: 100-continue"}, 16 << 10);
    std::vector<std::unique_ptr<ts::RawConnection>> slow;
    for (int i = 0; i < 2; ++i) {
      slow.push_back(std::make_unique<ts::RawConnection>(*server));
      ASSERT_EQ(slow.back()->Exchange(anonymous), 100);
    }
    if (c.anonymous_refused) {
      ts::RawConnection third(*server);
      EXPECT_EQ(third.Exchange(anonymous), 503);
    }
    const std::string body = R"({"version":"1.0.0"})";
    ts::RawConnection node(*server);
    EXPECT_EQ(node.Exchange(ts::RequestHead("POST", "/api/v1/map", {bearer}, body.size()) + body),
              200);
    // Where the node needed a place, the oldest anonymous body gave it way.
    if (!c.anonymous_refused) {
      EXPECT_TRUE(slow[0]->ClosedByServer());
    }
  }
}

// A node token is anybody's for an anonymous registration: slow map bodies of one token take
// only its share of the room kept for tokens, and beyond it give their places way, so that a
// node of an account is served, from the flood's address as from another.
TEST(HttpLimitsTest, OneTokensSlowBodiesLeaveOtherNodesServed) {
  constexpr size_t kFlood = 80;
  const struct {
    std::string label;
    size_t max_connections;  // 0: the server's own bound
    std::string node_address;
  } cases[] = {
      {"the body budget, a node elsewhere", 0, "127.0.0.2"},
      {"the body budget, a node at the flood's address", 0, "127.0.0.5"},
      {"every place taken", 21, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpLimits limits = kControlLimits;
    limits.max_connections = c.max_connections;
    auto server = StartWithLimits(limits, {"--account", "ann@example.com:pw"});
    ASSERT_NE(server, nullptr);
    const control::Client client = control::NewClient(server->URL());
    auto flooder = client.Register(base::Context::Background(),
                                   {.anonymous = true,
                                    .device_name = "flood",
                                    .public_key = ts::NewPublicKey(),
                                    .os = "linux",
                                    .version = "1.0.0"});
    auto node = client.Register(base::Context::Background(),
                                {.email = "ann@example.com",
                                 .password = "pw",
                                 .device_name = "pc",
                                 .public_key = ts::NewPublicKey(),
                                 .os = "windows",
                                 .version = "1.0.0"});
    ASSERT_TRUE(flooder && node);
    const std::string slow = ts::RequestHead(
        "POST", "/api/v1/map",
        {"Authorization: Bearer " + flooder->node_token, "Expect: 100-continue"}, 1 << 20);
    std::vector<std::unique_ptr<ts::RawConnection>> flood;
    size_t holding = 0;
    const size_t places = c.max_connections > 0 ? c.max_connections : kFlood;
    for (size_t i = 0; i < std::min(kFlood, places); ++i) {
      flood.push_back(std::make_unique<ts::RawConnection>(*server, "127.0.0.5"));
      holding += flood.back()->Exchange(slow) == 100 ? 1 : 0;
    }
    ASSERT_GT(holding, 0u);
    const std::string body = R"({"version":"1.0.0"})";
    const std::string poll =
        ts::RequestHead("POST", "/api/v1/map", {"Authorization: Bearer " + node->node_token},
                        body.size()) +
        body;
    for (int i = 0; i < 5; ++i) {
      ts::RawConnection conn(*server, c.node_address);
      EXPECT_EQ(conn.Exchange(poll), 200) << "poll " << i;
    }
  }
}

// Anyone may register PCs without an account, each with a token of its own: a few addresses
// that hold map bodies under every token they may get at once still leave nodes elsewhere
// the room kept for them.
TEST(HttpLimitsTest, AFewAddressesWithManyTokensLeaveTheKeptRoomToOthers) {
  const HttpLimits& limits = kControlLimits;
  httpserve::BodyBudget budget({.total = limits.max_body_memory,
                                .reserved = limits.reserved_body_memory,
                                .per_caller = limits.body_share_per_caller,
                                .per_address = limits.body_share_per_address});
  constexpr size_t kMapBody = 1 << 20;
  for (const std::string ip : {"192.0.2.1", "192.0.2.2", "2001:db8::1"}) {
    for (int token = 0; token < 20; ++token) {  // the registrations one address may make at once
      for (int body = 0; body < 4; ++body) {
        budget.Take(kMapBody, httpserve::AddressKey(ip), fmt::format("{}-{}", ip, token));
      }
    }
  }
  for (int node = 0; node < 4; ++node) {
    EXPECT_TRUE(budget.Take(kMapBody, "198.51.100.7", fmt::format("node-{}", node)).Vouched())
        << node;
  }
}

TEST(HttpLimitsTest, ABodyThatFallsBehindThePaceIsCutWhateverLengthItAnnounced) {
  auto server = StartWithLimits({.body_pace = {.grace = 1s, .bytes_per_second = 64 << 10}});
  ASSERT_NE(server, nullptr);
  ts::RawConnection trickle(*server);
  trickle.Send(ts::RequestHead("POST", "/api/v1/register", {}, 16 << 10));
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {
    trickle.Send("{");
    cut = trickle.ClosedByServer(200ms);
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ts::RawConnection next(*server);
  EXPECT_EQ(next.Exchange(kNowhere), 404);
}

TEST(HttpLimitsTest, AFieldPastItsLimitIsRefusedAndOnlyItsConnectionEnds) {
  auto server = ts::StartServer();
  ASSERT_NE(server, nullptr);
  const struct {
    std::string label;
    std::string request;
    int status;
  } cases[] = {
      {"a header value of 70,000 bytes",
       ts::RequestHead("GET", "/api/v1/nothing-here", {"X-Big: " + std::string(70'000, 'h')}, 0),
       431},
      {"a trailer value of 70,000 bytes",
       "POST /api/v1/register HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\nX-Sum: " + std::string(70'000, 't') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ts::RawConnection conn(*server);
    EXPECT_EQ(conn.Exchange(c.request), c.status);
    EXPECT_TRUE(conn.ClosedByServer());
    ts::RawConnection next(*server);
    EXPECT_EQ(next.Exchange(kNowhere), 404);
  }
}

}  // namespace
}  // namespace tarn::controlserver
