// The HTTP client's streamed replies and its limit on a reply's headers, against tarnex-control
// in-process.
#include "internal/control/http_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "internal/base/loopback_test.h"
#include "internal/base/temp_dir_test.h"
#include "tools/control/testing.h"

namespace tarn::control {
namespace {

using namespace std::chrono_literals;
namespace ts = controlserver::testing;

// Records what a sink is given; refuses at the head when told to.
struct Recorder : HttpBodySink {
  std::vector<std::string> events;
  bool refuse_head = false;

  base::Result<void> Head(const HttpReply& head) override {
    events.push_back(fmt::format("head {} {}", head.code, head.Header("content-range")));
    if (refuse_head) return base::Fail(base::Error("not this answer"));
    return {};
  }
  base::Result<void> Body(std::string_view piece) override {
    if (events.empty() || !events.back().starts_with("body")) events.push_back("body ");
    events.back() += piece;
    return {};
  }
};

class HttpStreaming : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(folder_.Path() / "file.bin") << "0123456789";
    std::ofstream(folder_.Path() / "empty.bin") << "";
    server_ = ts::StartServer({"--downloads", folder_.Path().string()});
    ASSERT_NE(server_, nullptr);
  }
  base::Result<HttpReply> Get(const HttpClient& http, std::string path, Recorder& sink,
                              std::string range = "") {
    HttpCall call{.method = "GET", .url = server_->URL() + path, .sink = &sink};
    if (!range.empty()) call.headers.emplace_back("Range", range);
    return http.Send(base::Context::Background(), call);
  }

  base::TempDir folder_;
  std::unique_ptr<controlserver::ControlServer> server_;
  HttpClient http_{HttpOptions{}};
};

TEST_F(HttpStreaming, TheSinkGetsTheHeadFirstThenTheBody) {
  struct Case {
    std::string path;
    std::string range;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"/download/file.bin", "", {"head 200 ", "body 0123456789"}},
      {"/download/file.bin", "bytes=4-", {"head 206 bytes 4-9/10", "body 456789"}},
      {"/download/empty.bin", "", {"head 200 "}},  // no body: the head still comes
      {"/download/file.bin", "bytes=20-", {"head 416 bytes */10"}},
  };
  for (const Case& c : cases) {
    Recorder sink;
    auto reply = Get(http_, c.path, sink, c.range);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(sink.events, c.events) << c.path << " " << c.range;
    EXPECT_EQ(reply->body, "");
  }
}

TEST_F(HttpStreaming, ASinksRefusalEndsTheCallWithItsError) {
  Recorder sink;
  sink.refuse_head = true;
  auto reply = Get(http_, "/download/file.bin", sink);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Text(), "not this answer");
  EXPECT_FALSE(base::Is(reply.error(), ErrNetwork));
  EXPECT_EQ(sink.events, std::vector<std::string>{"head 200 "});
}

TEST_F(HttpStreaming, HeadersThatDoNotComeInTimeEndTheCall) {
  ts::Script(*server_, {.path = "/download/file.bin", .delay_ms = 30000});
  const HttpClient slow_to_wait(
      HttpOptions{.timeout = base::Duration::zero(), .header_timeout = 300ms});
  Recorder sink;
  auto reply = Get(slow_to_wait, "/download/file.bin", sink);  // the answer would come in 30 s
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(base::Is(reply.error(), ErrNetwork));
  EXPECT_TRUE(reply.error().Text().ends_with(": no reply within 300ms")) << reply.error().Text();
  EXPECT_TRUE(sink.events.empty());
}

// A check of the connection sees both its ends before anything goes out, and its refusal is the
// call's error, with nothing sent.
TEST(HttpConnectionCheck, SeesBothEndsAndARefusalSendsNothing) {
  const base::testing::LoopbackListener listener;
  ASSERT_NE(listener.Port(), 0);
  const int port = listener.Port();
  ssize_t received = -1;
  std::thread server([&] {
    const int c = ::accept(listener.Fd(), nullptr, nullptr);
    received = 0;
    char buf[4096];
    pollfd p{.fd = c, .events = POLLIN};
    for (ssize_t n; ::poll(&p, 1, 5000) == 1 && (n = ::read(c, buf, sizeof buf)) > 0;) {
      received += n;
    }
    ::close(c);
  });

  HttpConnection seen;
  const HttpClient http(HttpOptions{.timeout = 10s});
  auto reply = http.Send(base::Context::Background(),
                         {.method = "POST",
                          .url = fmt::format("http://127.0.0.1:{}/secret", port),
                          .body = "a secret",
                          .check_connection = [&](const HttpConnection& c) -> base::Result<void> {
                            seen = c;
                            return base::Fail(base::Error("not the one to tell"));
                          }});
  server.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Text(), "not the one to tell");
  EXPECT_EQ(seen.remote_ip, "127.0.0.1");
  EXPECT_EQ(seen.remote_port, port);
  EXPECT_EQ(seen.local_ip, "127.0.0.1");
  EXPECT_NE(seen.local_port, 0);
  EXPECT_EQ(received, 0);
}

// A loopback listener that meets each connection as `serve` says; the port is known once made.
class ScriptedListener {
 public:
  explicit ScriptedListener(std::function<void(int conn)> serve) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int c = ::accept(listener_.Fd(), nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::read(c, buf, sizeof buf);  // the request
      serve(c);
      ::close(c);
    });
  }
  ~ScriptedListener() {
    ::shutdown(listener_.Fd(), SHUT_RDWR);  // ends an accept that no request came to
    thread_.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/x", listener_.Port()); }

 private:
  base::testing::LoopbackListener listener_;
  std::thread thread_;
};

// Closes the connection with a reset rather than an orderly end.
void Reset(int conn) {
  const linger hard{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Answers nothing and holds the connection until the client lets go of it.
void WaitForTheClientToGo(int conn) {
  for (char b; ::read(conn, &b, 1) > 0;) {
  }
}

// Each way a request can go without a reply is told apart, so that callers can say what
// happened: above all a connection that closes before any answer (a service going away) from
// one that breaks off in the middle of an answer and from nothing listening at all.
TEST(HttpUnanswered, EachFailureSaysWhatBecameOfTheRequest) {
  struct Case {
    const char* name;
    std::function<void(int)> serve;  // null: nothing listens
    Unanswered want;
  };
  const auto write = [](int c, std::string_view text) { (void)::write(c, text.data(), text.size()); };
  const Case cases[] = {
      {"refused", nullptr, Unanswered::kRefused},
      {"reset before an answer", Reset, Unanswered::kClosedEarly},
      {"closed before an answer", [](int) {}, Unanswered::kClosedEarly},
      {"reset in the middle of an answer",
       [&](int c) {
         write(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
         std::this_thread::sleep_for(100ms);  // the head is read before the reset comes
         Reset(c);
       },
       Unanswered::kBroken},
      {"no answer in time", WaitForTheClientToGo, Unanswered::kTimedOut},
  };
  const HttpClient http(HttpOptions{.timeout = 500ms});
  for (const Case& c : cases) {
    std::optional<ScriptedListener> listener;
    const base::testing::RefusingLoopbackPort refusing;
    std::string url = fmt::format("http://127.0.0.1:{}/x", refusing.Port());
    if (c.serve) url = listener.emplace(c.serve).URL();
    auto reply = http.Send(base::Context::Background(), {.method = "POST", .url = url, .body = "{}"});
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(UnansweredOf(reply.error()), c.want) << c.name << ": " << reply.error().Text();
  }

  // Redirects that never end in an answer: each request on the one connection is sent on.
  {
    ScriptedListener looping([&](int c) {
      char buf[4096];
      for (int i = 0; i < 11; ++i) {  // the request and its 10 redirects
        if (i > 0 && ::read(c, buf, sizeof buf) <= 0) return;
        write(c, "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n");
      }
    });
    const HttpClient following(HttpOptions{.timeout = 5s, .follow_redirects = true});
    auto looped =
        following.Send(base::Context::Background(), {.method = "GET", .url = looping.URL()});
    ASSERT_FALSE(looped);
    EXPECT_EQ(UnansweredOf(looped.error()), Unanswered::kRedirectLoop) << looped.error().Text();
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  const base::testing::RefusingLoopbackPort refusing;
  auto reply = http.Send(
      ctx, {.method = "GET", .url = fmt::format("http://127.0.0.1:{}/", refusing.Port())});
  ASSERT_FALSE(reply);
  EXPECT_EQ(UnansweredOf(reply.error()), Unanswered::kCancelled);
  EXPECT_EQ(UnansweredOf(base::Error("some other failure")), std::nullopt);
}

}  // namespace
}  // namespace tarn::control
