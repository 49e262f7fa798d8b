#include "internal/client/localapi/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/base/task.h"
#include "internal/client/localapi/testing.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::HeaderOf;
using testing::RawConn;
using testing::Request;
namespace beast = boost::beast;

// A latch a handler can wait on and a test can open; counts the handlers that reached it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void Arrive() {
    std::lock_guard lock(mu_);
    ++waiting_;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

std::unique_ptr<ApiServer> Serve(ApiHandler handler, ApiServerOptions opts = {}) {
  auto server = ApiServer::Listen("127.0.0.1:0", std::move(handler), opts);
  EXPECT_TRUE(server) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

ApiReply Echo(ApiCall& call) {
  return PlainText(200, std::string(call.Method()) + " " + call.Path() + " ?" +
                            std::string(call.RawQuery()));
}

TEST(ApiServer, ServesKeepAliveRequestsAndHeadWithoutTheBody) {
  auto server = Serve(Echo);
  RawConn conn(server->Address());
  for (int i = 0; i < 3; ++i) {
    auto r = conn.Exchange(Request("GET", "/a%20b?x=1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_EQ(r->body(), "GET /a b ?x=1\n");
    EXPECT_EQ(HeaderOf(*r, "Content-Type"), "text/plain; charset=utf-8");
  }
  auto head = conn.Exchange(Request("HEAD", "/h"), /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(HeaderOf(*head, "Content-Length"), "10");  // of "HEAD /h ?\n"
  EXPECT_EQ(head->body(), "");
  // The connection still carries requests after the HEAD.
  auto after = conn.Exchange(Request("GET", "/after"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body(), "GET /after ?\n");
}

TEST(ApiServer, AnswersMalformedRequestsAndBadPathEscapesWith400) {
  auto server = Serve(Echo);
  for (std::string bad : {std::string("NOT HTTP AT ALL\r\n\r\n"),
                          Request("GET", "/bad%zz"), Request("GET", "/a%2")}) {
    SCOPED_TRACE(bad);
    RawConn conn(server->Address());
    auto r = conn.Exchange(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 400);
    EXPECT_TRUE(conn.Closed());
  }
}

TEST(ApiServer, HeaderTooLargeGets431) {
  auto server = Serve(Echo, {.max_header_bytes = 1024});
  auto r = Fetch(server->Address(), "GET", "/", {"Host: 127.0.0.1", "X-Big: " + std::string(2000, 'a')});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 431);
}

// Headers must be complete within the time-out, counted from the start of the request; a
// connection idle between requests waits without a limit.
TEST(ApiServer, SlowHeadersAreCutOffButIdleKeepAliveIsNot) {
  base::FakeClock clock;
  auto server = Serve(Echo, {.clock = &clock});
  RawConn idle(server->Address());
  ASSERT_TRUE(idle.Exchange(Request("GET", "/first")));
  ASSERT_TRUE(clock.AwaitPending(0));

  RawConn slow(server->Address());
  slow.Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_TRUE(clock.AwaitPending(1));  // the slow request's time-out, and only that
  clock.Advance(4s);
  slow.Send("X-More: 1\r\n");
  clock.Advance(1s);
  EXPECT_TRUE(slow.Closed());

  // Long after, the idle connection still serves, and its request gets a time-out of its own.
  clock.Advance(1h);
  auto r = idle.Exchange(Request("GET", "/again"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "GET /again ?\n");
}

TEST(ApiServer, ReadsBodiesThroughTheRoutesLimit) {
  auto server = Serve([](ApiCall& call) {
    auto body = call.ReadBody(10);
    return body ? PlainText(200, "got " + *body) : PlainText(400, "too large");
  });
  auto small = Fetch(server->Address(), "POST", "/", {"Host: 127.0.0.1"}, "0123456789");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body(), "got 0123456789\n");

  // Over the limit, by its length or as it arrives in chunks: refused, and the connection
  // ends, since what is left of the body cannot be told from a next request.
  RawConn by_length(server->Address());
  auto big = by_length.Exchange(Request("POST", "/", {"Host: 127.0.0.1"}, "0123456789A"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body(), "too large\n");
  EXPECT_TRUE(by_length.Closed());

  RawConn chunked(server->Address());
  auto in_chunks = chunked.Exchange(
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\n012345\r\n6\r\n6789AB\r\n0\r\n\r\n");
  ASSERT_TRUE(in_chunks);
  EXPECT_EQ(in_chunks->body(), "too large\n");
  EXPECT_TRUE(chunked.Closed());

  // A client that waits for leave to send the body gets it when the route reads.
  RawConn expect(server->Address());
  expect.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n"
              "Expect: 100-continue\r\n\r\n");
  auto go_on = expect.Read();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->result_int(), 100);
  auto answer = expect.Exchange("abc");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "got abc\n");
}

// A body the route never reads does not end up as the next request.
TEST(ApiServer, UnreadBodiesAreSkipped) {
  auto server = Serve(Echo);
  RawConn conn(server->Address());
  auto first = conn.Exchange(Request("POST", "/first", {"Host: 127.0.0.1"}, "GET /smuggled HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(first);
  auto second = conn.Exchange(Request("GET", "/second"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body(), "GET /second ?\n");
}

TEST(ApiServer, ARequestsContextEndsWhenTheCallerGoesAway) {
  std::atomic<bool> ended{false};
  Gate started;
  auto server = Serve([&](ApiCall& call) {
    started.Arrive();
    ended = call.Context().WaitFor(20s);
    return PlainText(200, "late");
  });
  RawConn conn(server->Address());
  conn.Send(Request("POST", "/wait"));
  ASSERT_TRUE(started.AwaitWaiting(1));
  conn.Close();
  // The handler returns once its context ends; the server then has nothing in flight.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended);
}

TEST(ApiServer, RunsTheFollowUpAfterTheReplyIsWritten) {
  Gate follow_up;
  std::atomic<bool> ran{false};
  auto server = Serve([&](ApiCall&) {
    ApiReply reply = PlainText(200, "first");
    reply.then = [&] {
      follow_up.Wait();
      ran = true;
    };
    return reply;
  });
  auto r = Fetch(server->Address(), "POST", "/stop");
  ASSERT_TRUE(r);  // answered while the follow-up still waits
  EXPECT_EQ(r->body(), "first\n");
  EXPECT_FALSE(ran);
  follow_up.Open();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
}

// A route that throws, before or after it read its body, ends its own request and
// connection; the server goes on serving the connections it has and new ones.
TEST(ApiServer, ARouteThatThrowsEndsOnlyItsOwnRequest) {
  std::vector<std::string> logged;
  std::mutex logged_mu;
  auto server = Serve(
      [](ApiCall& call) -> ApiReply {
        if (call.Path() == "/throw") throw std::runtime_error("route failed");
        if (call.Path() == "/read-then-throw") {
          (void)call.ReadBody(100);
          throw std::length_error("reader failed");
        }
        return Echo(call);
      },
      {.log = [&](std::string_view line) {
        std::lock_guard lock(logged_mu);
        logged.emplace_back(line);
      }});
  const std::string addr = server->Address();
  RawConn kept(addr);
  ASSERT_TRUE(kept.Exchange(Request("GET", "/before")));
  for (const char* path : {"/throw", "/read-then-throw"}) {
    SCOPED_TRACE(path);
    RawConn conn(addr);
    // No answer: the connection ends.
    EXPECT_FALSE(conn.Exchange(Request("POST", path, {"Host: 127.0.0.1"}, "body")));
    auto after = kept.Exchange(Request("GET", "/after"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body(), "GET /after ?\n");
    auto fresh = Fetch(addr, "GET", "/fresh");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->body(), "GET /fresh ?\n");
  }
  std::lock_guard lock(logged_mu);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "local API: a connection was dropped: route failed",
                        "local API: a connection was dropped: reader failed"}));
}

// Close: the listener and idle connections go at once; a request in progress may finish
// within the grace period and is answered with "Connection: close"; one that takes longer
// is left running and Close returns at the deadline.
TEST(ApiServer, ClosesGracefully) {
  base::FakeClock clock;
  Gate in_progress;
  auto server = Serve(
      [&](ApiCall& call) {
        if (call.Path() == "/slow") in_progress.Wait();
        return PlainText(200, "done");
      },
      {.clock = &clock});
  const std::string addr = server->Address();
  RawConn idle(addr);
  ASSERT_TRUE(idle.Exchange(Request("GET", "/quick")));
  RawConn busy(addr);
  busy.Send(Request("GET", "/slow"));
  ASSERT_TRUE(in_progress.AwaitWaiting(1));

  std::atomic<bool> closed{false};
  base::Task closer = base::StartTask("close", [&] {
    server->Close();
    closed = true;
  });
  EXPECT_TRUE(idle.Closed());
  ASSERT_TRUE(clock.AwaitPending(1));  // Close's deadline
  EXPECT_FALSE(closed);
  in_progress.Open();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "done\n");
  EXPECT_FALSE(r->keep_alive());
  closer.Wait();
  EXPECT_TRUE(closed);
  EXPECT_THROW(RawConn{addr}, boost::system::system_error);  // nothing listens any more
}

TEST(ApiServer, CloseReturnsAtItsDeadlineAndLeavesStragglersRunning) {
  base::FakeClock clock;
  Gate stuck;
  auto server = Serve(
      [&](ApiCall&) {
        stuck.Wait();
        return PlainText(200, "finally");
      },
      {.clock = &clock});
  RawConn conn(server->Address());
  conn.Send(Request("GET", "/stuck"));
  ASSERT_TRUE(stuck.AwaitWaiting(1));
  base::Task closer = base::StartTask("close", [&] { server->Close(); });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(2s);
  closer.Wait();
  stuck.Open();
  auto r = conn.Read();  // the straggler still answers
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "finally\n");
}

TEST(ApiServer, ListeningFailsOnAnAddressInUse) {
  auto first = Serve(Echo);
  auto second = ApiServer::Listen(first->Address(), Echo);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("in use"), std::string::npos) << second.error().Text();
  EXPECT_FALSE(ApiServer::Listen("no port here", Echo));
}

// The remote view's WebSocket: binary messages out, whatever comes in read as one byte
// stream, the end of the stream when the other side closes.
TEST(ApiServer, WebSocketsCarryBinaryMessagesAndAByteStream) {
  auto server = Serve([](ApiCall& call) -> ApiReply {
    auto ws = call.AcceptWebSocket();
    if (!ws) return {.taken_over = true};
    std::string got;
    uint8_t buf[3];
    while (true) {
      auto n = (*ws)->Read(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
      if (got.size() >= 10) {
        EXPECT_TRUE((*ws)->Write(base::ByteView(reinterpret_cast<const uint8_t*>(got.data()), got.size())));
        EXPECT_TRUE((*ws)->Write(base::ByteView(reinterpret_cast<const uint8_t*>("x"), 1)));
        got.clear();
      }
    }
    (*ws)->Close();
    return {.taken_over = true};
  });
  boost::asio::io_context io;
  beast::websocket::stream<testing::tcp::socket> ws(io);
  ws.next_layer().connect(testing::EndpointOf(server->Address()));
  ws.handshake("127.0.0.1", "/remote/view");
  ws.text(true);
  ws.write(boost::asio::buffer(std::string_view("hello")));
  ws.binary(true);
  ws.write(boost::asio::buffer(std::string_view("world")));
  beast::flat_buffer in;
  ws.read(in);
  EXPECT_TRUE(ws.got_binary());
  EXPECT_EQ(beast::buffers_to_string(in.data()), "helloworld");
  in.clear();
  ws.read(in);
  EXPECT_EQ(beast::buffers_to_string(in.data()), "x");
  ws.close(beast::websocket::close_code::normal);
}

}  // namespace
}  // namespace tarn::client
