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

// A screen agent on a socket pair per viewer that greets every viewer.
struct Agent {
  std::mutex mu;
  std::vector<std::shared_ptr<base::Stream>> ours;
  base::Result<std::shared_ptr<base::Stream>> Open() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return base::Fail(base::Error("socketpair"));
    }
    auto mine = base::NewSocketStream(fds[0]);
    (void)remote::Writer(mine).Write(remote::MsgHello, base::Bytes{1, 2, 3});
    std::lock_guard lock(mu);
    ours.push_back(mine);
    return base::NewSocketStream(fds[1]);
  }
};

class GuestViewerTest : public RemoteSessionTest {
 protected:
  // The session of the guest at 127.0.0.3 viewing this PC, valid on this PC's side for `left`.
  control::Session GuestSession(int64_t id, base::Duration left) {
    control::Session sess = Granted(left);
    sess.id = id;
    sess.viewer = false;
    sess.peer.ip = "127.0.0.3";
    sess.who = "ann@example.com";
    return sess;
  }
  void List(const control::Session& sess) {
    host_.ChangeSessions([&](auto& list) { list.push_back(sess); });
  }

  // The guest dials from its own loopback address, which no peer has, naming the session
  // of its view when `named` is not 0, and types the PIN; its end of the view.
  std::shared_ptr<base::Stream> Dial(int64_t named = 0) {
    cfg_.remote_agent = [this](const std::string&) { return agent_.Open(); };
    EXPECT_TRUE(rc_->SetRemote(true));
    const std::string pin = rc_->View(&*host_.st).pin;
    auto guest = testing::DialFrom("127.0.0.3", host_.ListenAddr());
    remote::Writer w(guest);
    if (named != 0) {
      EXPECT_TRUE(w.Write(remote::MsgSession, remote::Encode(remote::ViewSession{named})));
    }
    auto ask = remote::Read(*guest);
    EXPECT_TRUE(ask && ask->type == remote::MsgAskPIN);
    EXPECT_TRUE(w.Write(remote::MsgPIN, remote::Encode(pin)));
    return guest;
  }
  // A guest viewing this PC, admitted with the PIN.
  std::shared_ptr<base::Stream> Admitted(int64_t named = 0) {
    const int64_t before = rc_->Active();
    auto guest = Dial(named);
    auto hello = remote::Read(*guest);
    EXPECT_TRUE(hello && hello->type == remote::MsgHello);
    EXPECT_TRUE(Eventually([&] { return rc_->Active() == before + 1; }));
    return guest;
  }
  // A guest whose session on this PC's side is valid for `left` more.
  std::shared_ptr<base::Stream> AdmitGuest(base::Duration left) {
    List(GuestSession(kSessionID, left));
    return Admitted();
  }

  // Moves the clock on a second at a time until the guest's view gets a message.
  remote::Message NextMessage(const std::shared_ptr<base::Stream>& guest) {
    auto said = std::async(std::launch::async, [&] { return remote::Read(*guest); });
    for (int i = 0; i < 1000 && said.wait_for(10ms) != std::future_status::ready; ++i) {
      clock_.Advance(1s);
    }
    EXPECT_EQ(said.wait_for(0s), std::future_status::ready);
    auto m = said.get();
    EXPECT_TRUE(m);
    return m ? *m : remote::Message{};
  }
  static std::string Bye(const remote::Message& m) {
    return m.type == remote::MsgBye ? remote::DecodeText(m.payload).value_or("") : "(no bye)";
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

// A guest with several sessions (tabs on its PC): each view belongs to the session it names,
// and only that session's end cuts it.
TEST_F(GuestViewerTest, AGuestsViewLivesAsLongAsItsOwnSession) {
  List(GuestSession(79, 5s));
  List(GuestSession(77, 600s));
  List(GuestSession(78, 600s));
  auto short_lived = Admitted(79), ending = Admitted(77), going_on = Admitted(78);
  ASSERT_FALSE(HasFatalFailure());

  // 79 runs out: its view goes, the others stay.
  EXPECT_EQ(Bye(NextMessage(short_lived)), "the session's time ran out");
  ASSERT_TRUE(Eventually([&] { return rc_->Active() == 2; }));
  EXPECT_EQ(Logged("session 79 for Aunt's PC (ann@example.com) cut"), 1);

  // 77 ends with the control server: its view goes, 78's stays.
  (void)rc_->MergeSessions({GuestSession(78, 600s)});
  auto said = remote::Read(*ending);
  ASSERT_TRUE(said);
  EXPECT_EQ(Bye(*said), "the session ended");
  ASSERT_TRUE(Eventually([&] { return rc_->Active() == 1; }));
  EXPECT_EQ(Logged("cut:"), 2);
  going_on->Close();
  ASSERT_TRUE(Eventually([&] { return rc_->Active() == 0; }));
  EXPECT_EQ(Logged("session 78 for"), 0);
}

// The guest is a peer already through another session, so a view of its newest one can come
// before this PC's sync has brought that session: the view waits for the sync.
TEST_F(GuestViewerTest, AViewWaitsForTheSyncThatBringsItsSession) {
  List(GuestSession(kSessionID, 600s));
  int wakes = 0;
  {
    std::lock_guard lock(host_.mu);
    wakes = host_.wakes;
  }
  auto newest = Dial(78);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(host_.mu);
    return host_.wakes > wakes;
  }));
  List(GuestSession(78, 600s));
  EXPECT_EQ(NextMessage(newest).type, remote::MsgHello);
  ASSERT_TRUE(Eventually([&] { return rc_->Active() == 1; }));
  // The view is 78's: the end of the other session leaves it, the end of its own cuts it.
  (void)rc_->MergeSessions({GuestSession(78, 600s)});
  EXPECT_EQ(rc_->Active(), 1);
  (void)rc_->MergeSessions({});
  EXPECT_EQ(Bye(NextMessage(newest)), "the session ended");
}

// A guest may dial as soon as the control server has made its session, before this PC's
// sync has brought it: the device is not refused as a stranger, it waits for that sync.
TEST_F(GuestViewerTest, AGuestThatDialsBeforeTheSyncWaitsForIt) {
  cfg_.remote_agent = [this](const std::string&) { return agent_.Open(); };
  ASSERT_TRUE(rc_->SetRemote(true));
  const std::string pin = rc_->View(&*host_.st).pin;
  int wakes = 0;
  {
    std::lock_guard lock(host_.mu);
    wakes = host_.wakes;
  }
  auto guest = testing::DialFrom("127.0.0.3", host_.ListenAddr());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(host_.mu);
    return host_.wakes > wakes;
  }));
  List(GuestSession(kSessionID, 600s));
  const remote::Message ask = NextMessage(guest);
  ASSERT_EQ(ask.type, remote::MsgAskPIN);
  ASSERT_TRUE(remote::Writer(guest).Write(remote::MsgPIN, remote::Encode(pin)));
  EXPECT_EQ(NextMessage(guest).type, remote::MsgHello);
  ASSERT_TRUE(Eventually([&] { return rc_->Active() == 1; }));
}

// A view that names a session this PC never gets to know is not let in on another one.
TEST_F(GuestViewerTest, AViewOfASessionThatNeverComesIsTurnedAway) {
  List(GuestSession(kSessionID, 600s));
  auto guest = Dial(5);
  EXPECT_EQ(Bye(NextMessage(guest)), "the session ended");
  EXPECT_EQ(rc_->Active(), 0);
}

}  // namespace
}  // namespace tarn::client
