// What one request or one account can make the local API's server hold: fields past what the
// HTTP library can keep, and floods from another account of the PC (replies it never reads,
// slow headers, slow bodies after a refusal), on real loopback connections. Accounts are told
// apart by the caller's loopback address here; the end-to-end tests use real accounts.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "internal/base/loopback_test.h"
#include "internal/client/localapi/server.h"
#include "internal/client/localapi/testing.h"
#include "internal/httpserve/hidden_body_end_test.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::Request;

constexpr std::string_view kAdministrator = "127.0.0.1";
constexpr std::string_view kScreenUser = "127.0.0.2";
constexpr std::string_view kOtherAccount = "127.0.0.5";

Caller ByAddress(const ConnectionEnds& ends, CallerLookup) {
  const std::string from = ends.remote.Addr().String();
  if (from == kAdministrator) return {.account = 0, .standing = Standing::kAdministrator};
  if (from == kScreenUser) return {.account = 1000, .standing = Standing::kDisplayUser};
  return {.account = 1001, .standing = Standing::kOther};
}

// A plain connection from one loopback address to the server at `to`; a flood holds dozens
// of them.
class Raw : public base::testing::LoopbackConnection {
 public:
  Raw(std::string_view from, const std::string& to)
      : LoopbackConnection(from, testing::EndpointOf(to).port()) {}

  // The status code of the answer that begins within 10 s; 0 when none does.
  int Status() {
    std::string got;
    char c;
    while (!got.ends_with("\r\n")) {
      pollfd p{.fd = Fd(), .events = POLLIN};
      if (::poll(&p, 1, 10000) <= 0 || ::recv(Fd(), &c, 1, 0) != 1) return 0;
      got += c;
    }
    return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
  }
  // Whether the server has closed its end, without reading what it sent: what is sent to a
  // closed end comes back as a reset.
  bool Gone() {
    for (int i = 0; i < 3; ++i) {
      if (::send(Fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return true;
      ::usleep(10'000);
    }
    return false;
  }
};

// Whether every connection has something to read (its replies, or a refusal) within the
// limit: the server has then taken each in, and none still waits in the listen queue, from
// which a later connection could be taken first.
bool AllAnswered(const std::vector<std::unique_ptr<Raw>>& conns, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (const auto& c : conns) {
    pollfd p{.fd = c->Fd(), .events = POLLIN};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  }
  return true;
}

int StatusFor(std::string_view from, const std::string& address, std::string_view request) {
  Raw conn(from, address);
  return conn.Ok() && conn.Send(request) ? conn.Status() : 0;
}

TEST(ApiServerLimits, FieldsPastWhatTheLibraryHoldsAreRefusedAndTheServerServesOn) {
  auto server = ApiServer::Listen("127.0.0.1:0", [](ApiCall& call) {
    auto body = call.ReadBody(1 << 20);
    return body ? PlainText(200, "read") : PlainText(400, body.error().Text());
  });
  ASSERT_TRUE(server) << server.error().Text();
  const std::string address = (*server)->Address();
  auto chunked = [](std::string_view trailer_value) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
           "2\r\nab\r\n0\r\nX-Sum: " + std::string(trailer_value) + "\r\n\r\n";
  };
  const struct {
    std::string label;
    std::string request;
    int status;
  } cases[] = {
      {"a header value of 70,000 bytes",
       Request("GET", "/", {"Host: 127.0.0.1", "X-Big: " + std::string(70'000, 'h')}), 431},
      {"a header value of 65,000 bytes",
       Request("GET", "/", {"Host: 127.0.0.1", "X-Big: " + std::string(65'000, 'h')}), 200},
      {"a trailer value of 70,000 bytes", chunked(std::string(70'000, 't')), 400},
      {"a trailer value of 65,000 bytes", chunked(std::string(65'000, 't')), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Raw conn(kAdministrator, address);
    ASSERT_TRUE(conn.Ok());
    (void)conn.Send(c.request);  // a refusal may come before all of it is taken
    EXPECT_EQ(conn.Status(), c.status);
    if (c.status != 200) {
      EXPECT_TRUE(conn.Ended(10s));
    }
    EXPECT_EQ(StatusFor(kAdministrator, address, Request("GET", "/")), 200);
  }
}

// A request whose framing hides where its body ends is refused, and what follows it is never
// read as a request of its own.
TEST(ApiServerLimits, AFramingThatHidesTheBodysEndIsRefusedAndEndsTheConnection) {
  auto server = ApiServer::Listen("127.0.0.1:0", [](ApiCall& call) {
    auto body = call.ReadBody(1 << 20);
    return body ? PlainText(200, "read") : PlainText(400, body.error().Text());
  });
  ASSERT_TRUE(server) << server.error().Text();
  const std::string address = (*server)->Address();
  for (const auto& c : httpserve::testing::kHiddenBodyEnds) {
    SCOPED_TRACE(c.label);
    Raw conn(kAdministrator, address);
    ASSERT_TRUE(conn.Ok());
    ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(c.fields) +
                          "\r\n" + httpserve::testing::Smuggled("/")));
    const std::string received = httpserve::testing::ReceiveToEnd(conn.Fd());
    EXPECT_TRUE(received.starts_with("HTTP/1.1 400")) << received;
    EXPECT_EQ(httpserve::testing::AnswersIn(received), 1u) << received;
  }
  EXPECT_EQ(StatusFor(kAdministrator, address, Request("GET", "/")), 200);
}

// Another account floods with more connections than its share; the administrator and the
// user at the screen are answered all through, and the flood's connections are cut once they
// fall behind the pace.
TEST(ApiServerLimits, AnotherAccountsFloodsLeaveTheOwnersServed) {
  base::FakeClock clock;
  const std::string page(1 << 20, 'p');
  auto server = ApiServer::Listen(
      "127.0.0.1:0",
      [&](ApiCall& call) {
        if (call.Path() == "/page") return PlainText(200, page);
        if (call.Path() == "/refused") return PlainText(403, "forbidden");
        return PlainText(200, "status");
      },
      {.find_caller = ByAddress, .clock = &clock});
  ASSERT_TRUE(server) << server.error().Text();
  const std::string address = (*server)->Address();
  const ApiServerOptions defaults;
  std::string pipelined;
  for (int i = 0; i < 20; ++i) pipelined += Request("GET", "/page");
  const struct {
    std::string label;
    std::string sent;       // by each connection of the flood, which then reads nothing
    base::Duration cut_by;  // the time after which the server has cut every one
  } cases[] = {
      {"20 pipelined pages never read", pipelined, defaults.pace.Allowed(8 << 20)},
      {"headers that never end", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", defaults.header_timeout},
      {"a slow body after a refusal",
       "POST /refused HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 100000\r\n\r\n{",
       defaults.pace.grace},
  };
  constexpr int kFlood = 60;  // well past the share of every other account together
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::unique_ptr<Raw>> flood;
    for (int i = 0; i < kFlood; ++i) {
      flood.push_back(std::make_unique<Raw>(kOtherAccount, address));
      ASSERT_TRUE(flood.back()->Ok());
      ASSERT_TRUE(flood.back()->Send(c.sent));
    }
    // Replies piling up hold their connections busy: the account's share is full.
    if (c.sent == pipelined) {
      ASSERT_TRUE(AllAnswered(flood, 30s));
      EXPECT_EQ(StatusFor(kOtherAccount, address, Request("GET", "/")), 503);
    }
    for (std::string_view owner : {kAdministrator, kScreenUser}) {
      SCOPED_TRACE(owner);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(StatusFor(owner, address, Request("GET", "/")), 200);
    }
    // Each time limit runs from the moment its wait began, which for a connection still
    // busy may come after a move of the clock: move it until every one has been cut.
    std::vector<bool> gone(flood.size());
    size_t cut = 0;
    for (int round = 0; round < 20 && cut < flood.size(); ++round) {
      clock.Advance(c.cut_by + 1s);
      for (size_t i = 0; i < flood.size(); ++i) {
        if (!gone[i] && flood[i]->Gone()) gone[i] = true, ++cut;
      }
    }
    EXPECT_EQ(cut, flood.size());
    EXPECT_EQ(StatusFor(kOtherAccount, address, Request("GET", "/")), 200);
  }
}

}  // namespace
}  // namespace tarn::client
