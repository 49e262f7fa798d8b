// Sessions by Tarn ID on the fake clock: this PC's outgoing sessions beaten every 30 seconds
// against our control server (its answers scripted), ended once when the server no longer knows
// them or when nobody used them, and a guest viewer of this PC cut when its session runs out.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/fd_stream.h"
#include "internal/base/json.h"
#include "internal/client/control_fixture.h"
#include "internal/client/remote/control.h"
#include "internal/client/remote/test_host.h"
#include "internal/client/test_support.h"
#include "internal/remote/reader.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

constexpr std::string_view kSessionPath = "/api/v1/remote/session";
constexpr std::string_view kBeatPath = "/api/v1/remote/session/beat";
constexpr std::string_view kEndPath = "/api/v1/remote/session/end";
constexpr int64_t kSessionID = 77;

class RemoteSessionTest : public ::testing::Test {
 protected:
  RemoteSessionTest() {
    cfg_.clock = &clock_;
    cfg_.log = log_->Fn();
    host_.st->tarn_id = "123456789";
    host_.st->node_token = "node-token";
    host_.control = control::NewClient(control_.URL());
    rc_ = std::make_shared<RemoteControl>(FeatureEnv{host_, cfg_});
    rc_->Start(base::Context::Background());
    rc_->StartServing(*host_.st, *net::ParseAddr("127.0.0.1"));
    EXPECT_TRUE(Eventually([&] { return !host_.ListenAddr().empty(); }));
    idle_timers_ = clock_.Pending();
  }
  ~RemoteSessionTest() override { rc_->Stop(); }

  control::Session Granted(base::Duration left) {
    return {.id = kSessionID,
            .peer = {.id = 9, .name = "Aunt's PC", .ip = "127.0.0.9"},
            .viewer = true,
            .guest = true,
            .until = clock_.Now() + left};
  }

  // Connects by Tarn ID with the server's answer scripted; the session's beat task is then
  // waiting on its ticker.
  void Connect() {
    control_.Script(std::string(kSessionPath), 200, base::json::Encode(Granted(60s)));
    auto r = rc_->ConnectRemote(base::Context::Background(), "987 654 321", "123 456");
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(HostUntil(), Granted(60s).until);
  }

  // The session's validity as the daemon lists it; the epoch once it is no longer listed.
  base::Time HostUntil() {
    for (const control::Session& s : host_.Sessions()) {
      if (s.id == kSessionID) return s.until;
    }
    return {};
  }
  bool Listed() { return HostUntil() != base::Time{}; }

  // Moves the clock on by one beat period once the beat task waits for it.
  void NextBeat() {
    ASSERT_TRUE(clock_.AwaitPending(idle_timers_ + 1));
    clock_.Advance(30s);
  }

  // The log lines that hold the text.
  int Logged(std::string_view text) {
    int n = 0;
    for (const std::string& line : log_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  int Ended() { return Logged("session 77 with Aunt's PC ended"); }

  base::FakeClock clock_;
  size_t idle_timers_ = 0;  // pending with the listener up and no session
  Config cfg_;
  std::shared_ptr<testing::LogRecorder> log_ = testing::LogRecorder::Make();
  testing::ControlFixture control_;
  testing::RemoteTestHost host_;
  std::shared_ptr<RemoteControl> rc_;
};

TEST_F(RemoteSessionTest, EachBeatMovesTheSessionOn) {
  Connect();
  for (int beat = 1; beat <= 2; ++beat) {
    const control::Session later = Granted(60s + beat * 30s);
    control_.Script(std::string(kBeatPath), 200, base::json::Encode(later));
    NextBeat();
    ASSERT_TRUE(Eventually([&] { return HostUntil() == later.until; })) << "beat " << beat;
  }
  const auto beats = control_.Seen(kBeatPath);
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0].body, R"({"id":77})");
  EXPECT_EQ(beats[0].token, "node-token");
  // Kept across a sync whose list does not have it yet.
  ASSERT_EQ(rc_->MergeSessions({}).size(), 1u);
}

TEST_F(RemoteSessionTest, ABeatTheServerNoLongerKnowsEndsTheSessionOnce) {
  struct Case {
    int code;
    std::string body;
    std::string why;
  };
  for (const Case& c : {Case{404, R"({"error":"no such session"})", "no such session"},
                        Case{410, R"({"error":"the session has ended"})", "the session has ended"}}) {
    SCOPED_TRACE(c.code);
    control_.Forget();
    const int before = Ended();
    Connect();
    control_.Script(std::string(kBeatPath), c.code, c.body);
    NextBeat();
    ASSERT_TRUE(Eventually([&] { return !Listed(); }));
    ASSERT_TRUE(Eventually([&] { return Ended() == before + 1; }));
    EXPECT_EQ(Logged("ended: " + c.why), 1);
    // The server has ended it already: no end request, and nothing ends it a second time.
    rc_->EndAllOut();
    EXPECT_TRUE(control_.Seen(kEndPath).empty());
    EXPECT_EQ(Ended(), before + 1);
    EXPECT_TRUE(rc_->MergeSessions({}).empty());
    auto view = rc_->OpenView(base::Context::Background(), 0, kSessionID);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().Text(), "that session has ended: connect again");
  }
}

TEST_F(RemoteSessionTest, OtherBeatFailuresKeepTheSession) {
  Connect();
  control_.Script(std::string(kBeatPath), 503, R"({"error":"busy"})");
  NextBeat();
  ASSERT_TRUE(Eventually([&] { return control_.Seen(kBeatPath).size() == 1; }));
  const control::Session later = Granted(90s);
  control_.Script(std::string(kBeatPath), 200, base::json::Encode(later));
  NextBeat();
  ASSERT_TRUE(Eventually([&] { return HostUntil() == later.until; }));
  EXPECT_EQ(Ended(), 0);
}

TEST_F(RemoteSessionTest, ASessionNobodyUsedEndsAfter60Seconds) {
  Connect();
  control_.Script(std::string(kBeatPath), 200, base::json::Encode(Granted(90s)), 2);
  control_.Script(std::string(kEndPath), 200, "{}");
  NextBeat();  // 30 s
  ASSERT_TRUE(Eventually([&] { return control_.Seen(kBeatPath).size() == 1; }));
  NextBeat();  // 60 s: not yet past the limit
  ASSERT_TRUE(Eventually([&] { return control_.Seen(kBeatPath).size() == 2; }));
  EXPECT_TRUE(Listed());
  NextBeat();  // 90 s: ended, and the server told once
  ASSERT_TRUE(Eventually([&] { return Ended() == 1; }));
  EXPECT_FALSE(Listed());
  EXPECT_EQ(control_.Seen(kBeatPath).size(), 2u);
  ASSERT_EQ(control_.Seen(kEndPath).size(), 1u);
  EXPECT_EQ(control_.Seen(kEndPath)[0].body, R"({"id":77})");
  rc_->EndAllOut();
  EXPECT_EQ(control_.Seen(kEndPath).size(), 1u);
}

// ---- A guest viewer of this PC.

// A screen agent on a socket pair that greets every viewer.
struct Agent {
  std::shared_ptr<base::Stream> ours;
  base::Result<std::shared_ptr<base::Stream>> Open() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return base::Fail(base::Error("socketpair"));
    }
    ours = base::NewSocketStream(fds[0]);
    auto theirs = base::NewSocketStream(fds[1]);
    (void)remote::Writer(ours).Write(remote::MsgHello, base::Bytes{1, 2, 3});
    return theirs;
  }
};

class GuestViewerTest : public RemoteSessionTest {
 protected:
  // A guest viewing this PC, admitted with the PIN, its session on this PC's side valid for
  // `left` more; the guest's end of the view.
  std::shared_ptr<base::Stream> AdmitGuest(base::Duration left) {
    cfg_.remote_agent = [this](const std::string&) { return agent_.Open(); };
    EXPECT_TRUE(rc_->SetRemote(true));
    const std::string pin = rc_->View(&*host_.st).pin;
    control::Session sess = Granted(left);
    sess.viewer = false;
    sess.peer.ip = "127.0.0.3";
    sess.who = "ann@example.com";
    host_.ChangeSessions([&](auto& list) { list.push_back(sess); });

    // The guest dials from its own loopback address, which no peer has.
    auto guest = testing::DialFrom("127.0.0.3", host_.ListenAddr());
    auto ask = remote::Read(*guest);
    EXPECT_TRUE(ask && ask->type == remote::MsgAskPIN);
    EXPECT_TRUE(remote::Writer(guest).Write(remote::MsgPIN, remote::Encode(pin)));
    auto hello = remote::Read(*guest);
    EXPECT_TRUE(hello && hello->type == remote::MsgHello);
    EXPECT_TRUE(Eventually([&] { return rc_->Active() == 1; }));
    return guest;
  }

  Agent agent_;
};

TEST_F(GuestViewerTest, AGuestIsCutWhenItsSessionRunsOut) {
  auto guest = AdmitGuest(10s);
  ASSERT_FALSE(HasFatalFailure());

  // Still in time: the view goes on; past `until` the watch says goodbye and closes it.
  auto bye = std::async(std::launch::async, [&] { return remote::Read(*guest); });
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(clock_.AwaitPending(idle_timers_ + 1));
    clock_.Advance(1s);
  }
  EXPECT_EQ(bye.wait_for(50ms), std::future_status::timeout);
  for (int i = 0; i < 1000 && bye.wait_for(10ms) != std::future_status::ready; ++i) {
    clock_.Advance(1s);
  }
  ASSERT_EQ(bye.wait_for(0s), std::future_status::ready);
  auto said = bye.get();
  ASSERT_TRUE(said);
  EXPECT_EQ(said->type, remote::MsgBye);
  EXPECT_EQ(remote::DecodeText(said->payload).value_or(""), "the session's time ran out");
  ASSERT_TRUE(Eventually([&] { return rc_->Active() == 0; }));
  EXPECT_EQ(Logged("session 77 for Aunt's PC (ann@example.com) cut: the session's time ran out"), 1);
}

// The daemon removes a guest's peer right after the sync that ends its session: the sync
// waits for the guest's goodbye, which thus goes while the peer still carries it.
TEST_F(GuestViewerTest, ASyncThatEndsTheSessionTellsTheGuestFirst) {
  const struct {
    const char* name;
    std::function<std::vector<control::Session>(const control::Session&)> from_server;
    const char* why;
  } cases[] = {
      {"no longer listed", [](const control::Session&) { return std::vector<control::Session>{}; },
       "the session ended"},
      {"listed but past its time",
       [this](control::Session s) {
         s.until = clock_.Now() - 1s;
         return std::vector<control::Session>{s};
       },
       "the session's time ran out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto guest = AdmitGuest(600s);
    ASSERT_FALSE(HasFatalFailure());
    const control::Session sess = host_.Sessions().back();
    (void)rc_->MergeSessions(c.from_server(sess));
    ASSERT_EQ(Logged(fmt::format("session 77 for Aunt's PC (ann@example.com) cut: {}", c.why)), 1);
    auto said = remote::Read(*guest);
    ASSERT_TRUE(said);
    EXPECT_EQ(said->type, remote::MsgBye);
    EXPECT_EQ(remote::DecodeText(said->payload).value_or(""), c.why);
    ASSERT_TRUE(Eventually([&] { return rc_->Active() == 0; }));
    host_.ChangeSessions([](auto& list) { list.clear(); });
  }
}

}  // namespace
}  // namespace tarn::client
