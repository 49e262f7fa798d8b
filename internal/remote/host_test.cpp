/*
 * Drives Hosts over real loopback sockets and checks the token gate, the session count, the token
 * deadline and the freeing of the port. HostRig runs Serve on a task with a fake screen and input,
 * while the test plays the service: it dials, writes the raw token, sends MsgViewer and reads
 * MsgHello. The token wait runs on a fake clock that the test advances by hand. What the host does
 * on its own tasks is awaited by a blocking read or by polling.
 */
#include "internal/remote/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/fd_stream.h"
#include "internal/base/task.h"
#include "internal/remote/fake_desktop_test.h"
#include "internal/remote/reader.h"
#include "internal/remote/viewer_test.h"
#include "internal/remote/writer.h"

namespace tarn::remote {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::FakeInput;
using testing::FakeScreen;

// Polls f every 5 ms for up to 10 s, then asks once more, so a change during the last sleep still
// counts. f may run many times and should only look.
template <class F>
bool Eventually(F f) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    if (f()) return true;
  }
  return f();
}

// A host on fake desktop parts, its accept loop running, and the service's side of it.
class HostRig {
 public:
  explicit HostRig(std::string name = "Desk PC")
      : screen_(std::make_shared<FakeScreen>(events_, ScreenSize{64, 48})),
        input_(std::make_shared<FakeInput>(events_)) {
    // These callbacks use the rig's members from the host's tasks, so the rig has to outlast its
    // sessions; the destructor waits for that.
    auto host = NewHostWith({
        .name = [name] { return name; },
        .logf = [this](std::string_view line) { events_.Add(std::string(line)); },
        .new_screen = [this]() -> base::Result<std::shared_ptr<Screen>> {
          events_.Add("screen made");
          return screen_;
        },
        .new_input = [this] { return input_; },
        .show_banner = [](const std::string&, std::function<void()>) { return [] {}; },
        .new_display = [] { return nullptr; },
        .clock = &clock_,
    });
    EXPECT_TRUE(host) << host.error().Text();
    host_ = *host;
    serve_ = base::StartTask("test host serve", [h = host_] { h->Serve(); });
  }
  // The order matters: LetGo frees a session stuck in a "Hold" key, and Close makes Accept fail,
  // without which waiting for Serve would not end. Close leaves sessions running, so their count
  // is polled down to zero.
  ~HostRig() {
    input_->LetGo();
    host_->Close();
    serve_.Wait();
    EXPECT_TRUE(Eventually([&] { return host_->Active() == 0; }));
  }

  // A connection to the host's port, as the service makes it.
  std::shared_ptr<base::Stream> Dial() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(host_->Port()),
                   .sin_addr = {htonl(INADDR_LOOPBACK)}};
    // Connecting succeeds once the kernel has queued the connection, so it does not show that the
    // host has accepted it or begun reading the token.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return base::NewSocketStream(fd);
  }
  // The host compares raw bytes, so the 32 hex digits are turned back into the 16 bytes they stand
  // for.
  base::Bytes Token() { return *base::HexDecode(host_->Token()); }

  Host& host() { return *host_; }
  EventLog& events() { return events_; }
  base::FakeClock& clock() { return clock_; }

 private:
  // Declared before the fakes, which are built with a reference to it.
  EventLog events_;
  base::FakeClock clock_;
  std::shared_ptr<FakeScreen> screen_;
  std::shared_ptr<FakeInput> input_;
  std::shared_ptr<Host> host_;
  base::Task serve_;
};

// Whether the host has ended the connection: the next read sees its end.
bool Ended(base::Stream& conn) {
  uint8_t b[1];
  auto r = conn.Read(b);
  // An error counts as an end too: closing a socket with unread bytes can reset the connection
  // instead of ending it in order.
  return !r || *r == 0;
}

TEST(Host, TokenIsFreshHexAndThePortIsLoopbacks) {
  // Both hosts are alive at once, so neither can be given a port the other has just freed.
  HostRig a, b;
  for (Host* h : {&a.host(), &b.host()}) {
    EXPECT_NE(h->Port(), 0);
    const std::string t = h->Token();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  EXPECT_NE(a.host().Token(), b.host().Token());
  EXPECT_NE(a.host().Port(), b.host().Port());
}

TEST(Host, OnlyTheWholeRightTokenOpensASession) {
  struct Case {
    const char* name;
    size_t length;         // bytes of the token sent before the viewer's first message
    bool flip_last;        // the last byte sent is wrong
    bool close_after;      // the service closes its writing after the bytes
  };
  // The short tokens fail in ReadFull and log nothing; only the sixteen-byte one reaches the
  // comparison and its log line.
  const Case cases[] = {
      {"fifteen bytes, then the end", 15, false, true},
      {"no bytes at all", 0, false, true},
      {"a wrong last byte", 16, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRig rig;
    auto conn = rig.Dial();
    base::Bytes sent = rig.Token();
    sent.resize(c.length);
    if (c.flip_last) sent.back() ^= 1;
    ASSERT_TRUE(conn->Write(sent));
    if (c.close_after) {
      // Ends the host's read early. Without it ReadToken would wait for a deadline on a fake clock
      // that nobody advances here.
      conn->CloseWrite();
    } else {
      // The host may already have closed on the wrong token, so this write may fail.
      (void)NewWriter(conn)->Write(MsgViewer, Encode(std::string("Sam")));
    }
    // Blocks until Handle closes the connection. ReadToken logs before that, so the events read
    // below already hold its line.
    EXPECT_TRUE(Ended(*conn));
    EXPECT_EQ(rig.host().Active(), 0);
    const auto events = rig.events().Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "screen made"), 0);
    const bool logged = std::count(events.begin(), events.end(),
                                   "remote desktop: a local connection used the wrong token");
    EXPECT_EQ(logged, c.flip_last);
  }
}

TEST(Host, TheRightTokenGetsASessionCountedWhileItLasts) {
  struct Case {
    std::string name;   // the name function's answer
    std::string hello;  // the name the session announces
  };
  for (const Case& c : {Case{"Desk PC", "Desk PC"}, Case{"", "This PC"}}) {
    SCOPED_TRACE(c.name);
    HostRig rig(c.name);
    auto conn = rig.Dial();
    ASSERT_TRUE(conn->Write(rig.Token()));
    auto w = NewWriter(conn);
    ASSERT_TRUE(w->Write(MsgViewer, Encode(std::string("Sam"))));
    auto hello = Read(*conn);
    ASSERT_TRUE(hello) << hello.error().Text();
    ASSERT_EQ(hello->type, MsgHello);
    const Hello h = testing::ParseHello(hello->payload);
    EXPECT_EQ(h.name, c.hello);
    EXPECT_EQ(h.width, 64u);
    // No polling is needed: Handle raises the count before ServeSession, which sends the hello
    // just read.
    EXPECT_EQ(rig.host().Active(), 1);

    // A second connection at once is a second session.
    auto second = rig.Dial();
    ASSERT_TRUE(second->Write(rig.Token()));
    ASSERT_TRUE(NewWriter(second)->Write(MsgViewer, Encode(std::string("Kim"))));
    ASSERT_EQ(Read(*second)->type, MsgHello);
    EXPECT_EQ(rig.host().Active(), 2);

    ASSERT_TRUE(w->Write(MsgBye, {}));
    // The count falls only after ServeSession returns on the host's task, so it is polled. The
    // first session ends by MsgBye, the second by a plain close.
    EXPECT_TRUE(Eventually([&] { return rig.host().Active() == 1; }));
    second->Close();
    EXPECT_TRUE(Eventually([&] { return rig.host().Active() == 0; }));
  }
}

TEST(Host, AConnectionThatSaysNothingIsClosedAfterTheWait) {
  HostRig rig;
  // Timers already pending are counted first, so that the checks below see only the one this
  // connection adds.
  const size_t idle = rig.clock().Pending();
  auto conn = rig.Dial();
  base::Bytes half = rig.Token();
  half.resize(8);
  ASSERT_TRUE(conn->Write(half));
  // The deadline must be set before the clock moves; set later, it would count from the advanced
  // time and the 9 s and 1 s steps would not reach it.
  ASSERT_TRUE(rig.clock().AwaitPending(idle + 1));
  rig.clock().Advance(kHostTokenWait - 1s);
  EXPECT_EQ(rig.clock().Pending(), idle + 1);  // still waiting for the rest
  rig.clock().Advance(1s);
  EXPECT_TRUE(Ended(*conn));
  EXPECT_EQ(rig.host().Active(), 0);

  // The wait is over once the token is in: a session is not cut by it.
  auto viewer = rig.Dial();
  ASSERT_TRUE(viewer->Write(rig.Token()));
  ASSERT_TRUE(NewWriter(viewer)->Write(MsgViewer, Encode(std::string("Sam"))));
  ASSERT_EQ(Read(*viewer)->type, MsgHello);
  // The hello shows that ReadToken has stopped the deadline, so even 20 s more must not close this
  // session.
  rig.clock().Advance(kHostTokenWait * 2);
  ASSERT_TRUE(Read(*viewer));  // frames keep coming
  EXPECT_EQ(rig.host().Active(), 1);
}

TEST(Host, ServeReturnsOnceClosedAndThePortIsFreed) {
  // This host has the PC's own screen and input, but they are made only for a session, and none is
  // opened here.
  auto host = NewHost({});
  ASSERT_TRUE(host) << host.error().Text();
  auto serve = base::StartTask("test host serve", [h = *host] { h->Serve(); });
  (*host)->Close();
  serve.Wait();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port number is asked for after Close, so the host must still know it then.
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons((*host)->Port()),
                 .sin_addr = {htonl(INADDR_LOOPBACK)}};
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ::close(fd);
}

}  // namespace
}  // namespace tarn::remote
