// Floods against the store service on real loopback connections: slow callers, unfinished
// uploads and an outsized keep list, each with another device's request answered during and
// after, and the process's memory bounded.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/backup/server.h"
#include "internal/backup/tree_test.h"
#include "internal/base/fd_stream.h"
#include "internal/base/fdwait.h"
#include "internal/base/loopback_test.h"
#include "internal/base/task.h"
#include "internal/httpserve/hidden_body_end_test.h"
#include "internal/httpserve/time_limits.h"

namespace tarn::backup {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDevice = "127.0.0.2";  // device 17, whose backups must go on
constexpr std::string_view kFlooder = "127.0.0.5";  // device 18
constexpr std::string_view kOtherFlooder = "127.0.0.6";  // device 19

// The resident memory of this process, in bytes.
size_t Resident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) << 10;
  }
  return 0;
}

// A raw client connection from one loopback address.
class Conn : public base::testing::LoopbackConnection {
 public:
  using LoopbackConnection::LoopbackConnection;

  // Whether something arrived, or the connection ended, within `wait`.
  bool Readable(std::chrono::milliseconds wait) {
    pollfd p{.fd = Fd(), .events = POLLIN};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // What arrives until the connection ends or an answer is whole, each part within 60 s: a
  // prune that keeps half a million chunk ids takes seconds, more on a busy machine.
  std::string Answer() {
    std::string got;
    char buf[4096];
    for (;;) {
      if (AnswerIsWhole(got)) return got;
      pollfd p{.fd = Fd(), .events = POLLIN};
      if (::poll(&p, 1, 60000) <= 0) return got;
      const ssize_t n = ::recv(Fd(), buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
};

std::string Put(std::string_view path, uint64_t length, std::string_view extra = "") {
  return fmt::format("PUT {} HTTP/1.1\r\nHost: s\r\n{}Content-Length: {}\r\n\r\n", path, extra,
                     length);
}

class StoreFloodTest : public TreeTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(ServerConfig{
        .root = Path("base"),
        .auth = [](const StoreRequest& r, uint32_t id) -> std::optional<std::string> {
          const std::string host = r.remote.substr(0, r.remote.rfind(':'));
          const uint32_t device = host == kDevice         ? 17
                                  : host == kFlooder      ? 18
                                  : host == kOtherFlooder ? 19
                                                          : 0;
          if (device == 0 || (id != 0 && id != device)) return std::nullopt;
          return "PC " + std::to_string(device);
        },
        .clock = &clock_});
    ASSERT_NE(listener_.Port(), 0);
    serving_ = base::StartTask("store", [this] {
      server_->Serve(ctx_.first, [this](const base::Context& c) -> base::Result<StoreConn> {
        if (auto r = base::WaitFd(c, listener_.Fd(), POLLIN); !r) return base::Fail(r.error());
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const int fd = ::accept4(listener_.Fd(), reinterpret_cast<sockaddr*>(&from), &from_len,
                                 SOCK_CLOEXEC);
        if (fd < 0) return base::Fail(base::Error("accept failed"));
        char ip[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        return StoreConn{base::NewSocketStream(fd), fmt::format("{}:{}", ip, ntohs(from.sin_port))};
      });
    });
  }
  void TearDown() override {
    ctx_.second();
    serving_.Wait();
  }

  // Device 17 stores a chunk and lists its snapshots, on a connection of its own.
  void ExpectTheDeviceServed() {
    Conn conn(kDevice, listener_.Port());
    ASSERT_TRUE(conn.Ok());
    const std::string chunk = "a chunk";
    ASSERT_TRUE(conn.Send(Put("/b/17/chunks/" + std::string(64, 'c'), chunk.size()) + chunk));
    EXPECT_THAT(conn.Answer(), testing::StartsWith("HTTP/1.1 204"));
    ASSERT_TRUE(conn.Send("GET /b/17/snapshots HTTP/1.1\r\nHost: s\r\n\r\n"));
    EXPECT_THAT(conn.Answer(), testing::StartsWith("HTTP/1.1 200"));
  }

  base::FakeClock clock_{base::RealClock().Now()};
  std::unique_ptr<Server> server_;
  std::pair<base::Context, base::CancelFn> ctx_ = base::WithCancel(base::Context::Background());
  base::testing::LoopbackListener listener_{512};
  base::Task serving_;
};

TEST_F(StoreFloodTest, SlowCallersOfOneDeviceTakeOnlyItsShareAndTheirTimeIsBounded) {
  // Each case floods from a device of its own, whose share the connections of the case
  // before, still on their way out, do not take.
  const struct {
    std::string label;
    std::string_view from;
    std::string head;      // what each slow connection sends first
    base::Duration limit;  // the time after which the server ends it
  } cases[] = {
      // Its announced length would allow hours; a byte a second is far behind the pace.
      {"a snapshot's body a byte at a time", kFlooder,
       Put("/b/18/snapshots/1700000000-0001", 1 << 30, "X-TNX-Meta: c3VtbWFyeQ==\r\n"),
       httpserve::kBodyPace.grace + 1s},
      {"headers a byte at a time", kOtherFlooder, "PUT /b/19/chunks/",
       httpserve::kHeaderTimeLimit},
  };
  constexpr size_t kBeyond = 62;  // connections past the device's share
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::unique_ptr<Conn>> slow;
    for (size_t i = 0; i < kStoreConnectionsPerDevice + kBeyond; ++i) {
      slow.push_back(std::make_unique<Conn>(c.from, listener_.Port()));
      ASSERT_TRUE(slow.back()->Ok());
      ASSERT_TRUE(slow.back()->Send(c.head));
    }
    // Beyond its device's share the flood is refused at once.
    size_t refused = 0;
    std::vector<bool> answered(slow.size());
    for (int round = 0; round < 100 && refused < kBeyond; ++round) {
      for (size_t i = 0; i < slow.size(); ++i) {
        if (answered[i] || !slow[i]->Readable(0ms)) continue;
        answered[i] = true;
        // A 503, or a reset that overtook it.
        const std::string answer = slow[i]->Answer();
        if (answer.empty() || answer.starts_with("HTTP/1.1 503")) ++refused;
      }
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(refused, kBeyond);
    for (int second = 0; second < 3; ++second) {
      for (auto& conn : slow) (void)conn->Send("x");
      ExpectTheDeviceServed();
      std::this_thread::sleep_for(1s);
    }
    clock_.Advance(c.limit);
    size_t ended = 0;
    for (auto& conn : slow) ended += conn->Ended(10s) ? 1 : 0;
    EXPECT_EQ(ended, slow.size());
    ExpectTheDeviceServed();
  }
}

// Fields the HTTP library cannot hold are refused before anything reads them, and only
// their own connection ends.
TEST_F(StoreFloodTest, FieldsPastWhatTheLibraryHoldsAreRefusedAndTheStoreServesOn) {
  const std::string chunk_path = "/b/18/chunks/" + std::string(64, 'e');
  auto chunked = [&](std::string_view trailer_value) {
    return "PUT " + chunk_path + " HTTP/1.1\r\nHost: s\r\nTransfer-Encoding: chunked\r\n\r\n"
           "2\r\nab\r\n0\r\nX-Sum: " + std::string(trailer_value) + "\r\n\r\n";
  };
  const struct {
    std::string label;
    std::string request;
    std::string status;
  } cases[] = {
      {"a header value of 70,000 bytes",
       "GET / HTTP/1.1\r\nHost: s\r\nX-Big: " + std::string(70'000, 'h') + "\r\n\r\n", "431"},
      {"a summary of 70,000 bytes",
       Put("/b/18/snapshots/1700000000-0002", 1, "X-TNX-Meta: " + std::string(70'000, 'A') + "\r\n") +
           "m",
       "431"},
      {"a header value of 65,000 bytes",
       "GET / HTTP/1.1\r\nHost: s\r\nX-Big: " + std::string(65'000, 'h') + "\r\n\r\n", "200"},
      {"a trailer value of 70,000 bytes", chunked(std::string(70'000, 't')), "400"},
      {"a trailer value of 65,000 bytes", chunked(std::string(65'000, 't')), "204"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Conn conn(kFlooder, listener_.Port());
    ASSERT_TRUE(conn.Ok());
    (void)conn.Send(c.request);  // a refusal may come before all of it is taken
    EXPECT_THAT(conn.Answer(), testing::StartsWith("HTTP/1.1 " + c.status));
    ExpectTheDeviceServed();
  }
}

// A request whose framing hides where its body ends is refused, and what follows it is never
// read as a request of its own.
TEST_F(StoreFloodTest, AFramingThatHidesTheBodysEndIsRefusedAndEndsTheConnection) {
  for (const auto& c : httpserve::testing::kHiddenBodyEnds) {
    SCOPED_TRACE(c.label);
    Conn conn(kFlooder, listener_.Port());
    ASSERT_TRUE(conn.Ok());
    ASSERT_TRUE(conn.Send("PUT /b/18/chunks/" + std::string(64, 'f') +
                          " HTTP/1.1\r\nHost: s\r\n" + std::string(c.fields) + "\r\n" +
                          httpserve::testing::Smuggled("/b/17/snapshots")));
    const std::string received = httpserve::testing::ReceiveToEnd(conn.Fd());
    EXPECT_TRUE(received.starts_with("HTTP/1.1 400")) << received;
    EXPECT_EQ(httpserve::testing::AnswersIn(received), 1u) << received;
    ExpectTheDeviceServed();
  }
}

TEST_F(StoreFloodTest, UnfinishedUploadsHoldNoMemory) {
  constexpr size_t kSent = 64 << 20;  // of each 512 MiB snapshot, before its caller hangs up
  const size_t before = Resident();
  {
    std::vector<std::unique_ptr<Conn>> uploads;
    const std::string piece(1 << 20, 's');
    for (int i = 0; i < 3; ++i) {
      uploads.push_back(std::make_unique<Conn>(kFlooder, listener_.Port()));
      ASSERT_TRUE(uploads.back()->Ok());
      ASSERT_TRUE(uploads.back()->Send(
          Put(fmt::format("/b/18/snapshots/1700000000-00{}a", i), 512 << 20,
              "X-TNX-Meta: c3VtbWFyeQ==\r\n")));
      for (size_t sent = 0; sent < kSent; sent += piece.size()) {
        ASSERT_TRUE(uploads.back()->Send(piece));
      }
    }
    ExpectTheDeviceServed();
    EXPECT_LT(Resident(), before + (64 << 20));
  }
  ExpectTheDeviceServed();
  EXPECT_LT(Resident(), before + (64 << 20));
}

TEST_F(StoreFloodTest, AKeepListMustBeChunkIdsWithinItsBound) {
  const std::string short_lines = [] {
    std::string text;
    while (text.size() < (32 << 20)) text += "a\n";
    return text;
  }();
  const std::string id_lines = [] {
    std::string text;
    for (size_t i = 0; text.size() < (32 << 20); ++i) text += fmt::format("{:064x}\n", i);
    return text;
  }();
  const struct {
    std::string label;
    std::string body;
    uint64_t length;  // announced
    std::string status;
  } cases[] = {
      {"32 MiB of short lines", short_lines, short_lines.size(), "400"},
      {"a line that is no chunk id", std::string(64, 'g') + "\n", 65, "400"},
      {"more than a refs file can hold", "", 300 << 20, "400"},
      {"32 MiB of chunk ids", id_lines, id_lines.size(), "200"},
  };
  const size_t before = Resident();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Conn conn(kFlooder, listener_.Port());
    ASSERT_TRUE(conn.Ok());
    ASSERT_TRUE(conn.Send(fmt::format(
        "POST /b/18/prune HTTP/1.1\r\nHost: s\r\nContent-Length: {}\r\n\r\n", c.length)));
    (void)conn.Send(c.body);
    EXPECT_THAT(conn.Answer(), testing::StartsWith("HTTP/1.1 " + c.status));
    ExpectTheDeviceServed();
  }
  EXPECT_LT(Resident(), before + (256 << 20));
}

}  // namespace
}  // namespace tarn::backup
