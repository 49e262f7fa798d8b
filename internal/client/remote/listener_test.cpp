// The remote-desktop listener under floods of connections from network peers: what it serves
// at once is bounded in all and per viewer address, the excess hears why and is closed, and a
// normal viewer is still admitted during and after; at the system's task limit only the new
// connection is refused; an admission is cut at its time limit.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/fd_stream.h"
#include "internal/base/task.h"
#include "internal/client/remote/control.h"
#include "internal/client/remote/test_host.h"
#include "internal/client/test_support.h"
#include "internal/remote/reader.h"
#include "internal/remote/writer.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

constexpr std::string_view kBusy = "this PC has too many viewers connecting at once: try again later";
constexpr std::string_view kDeskIP = "127.0.0.6";  // the normal viewer

// Screen agents on socket pairs, each greeting its viewer; kept open while the test runs.
class Agents {
 public:
  base::Result<std::shared_ptr<base::Stream>> Open() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return base::Fail(base::Error("socketpair"));
    }
    auto ours = base::NewSocketStream(fds[0]);
    (void)remote::Writer(ours).Write(remote::MsgHello, base::Bytes{1, 2, 3});
    std::lock_guard lock(mu_);
    ours_.push_back(ours);
    return base::NewSocketStream(fds[1]);
  }
  // The agent's end of the stream opened last.
  std::shared_ptr<base::Stream> Last() {
    std::lock_guard lock(mu_);
    return ours_.empty() ? nullptr : ours_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<base::Stream>> ours_;
};

// The first message the listener sends on a connection, as its type and text.
struct Greeting {
  remote::MsgType type = remote::MsgBye;
  std::string text;
};
std::optional<Greeting> FirstMessage(base::Stream& conn) {
  auto msg = remote::Read(conn);
  if (!msg) return std::nullopt;
  return Greeting{msg->type, remote::DecodeText(msg->payload).value_or("")};
}

class ViewerBoundsTest : public ::testing::Test {
 protected:
  explicit ViewerBoundsTest(base::Clock* clock = &base::RealClock()) {
    cfg_.clock = clock;
    cfg_.log = log_->Fn();
    cfg_.remote_agent = [this](const std::string&) { return agents_.Open(); };
    host_.st->peers.push_back({.id = 6, .name = "desk", .ip = std::string(kDeskIP)});
    for (int i = 1; i <= 20; ++i) {
      host_.st->peers.push_back({.id = static_cast<uint32_t>(100 + i),
                                 .name = "flooder " + std::to_string(i),
                                 .ip = FlooderIP(i)});
    }
    rc_ = std::make_shared<RemoteControl>(FeatureEnv{host_, cfg_});
    rc_->Start(base::Context::Background());
    rc_->StartServing(*host_.st, *net::ParseAddr("127.0.0.1"));
    EXPECT_TRUE(Eventually([&] { return !host_.ListenAddr().empty(); }));
    EXPECT_TRUE(rc_->SetRemote(true));
  }
  ~ViewerBoundsTest() override { rc_->Stop(); }

  static std::string FlooderIP(int i) { return "127.0.1." + std::to_string(i); }

  std::shared_ptr<base::Stream> Dial(const std::string& from) {
    return testing::DialFrom(from, host_.ListenAddr());
  }

  // The normal viewer is asked for the PIN, types it (each PIN works once) and sees the
  // agent's greeting.
  void DeskIsAdmitted() {
    auto desk = Dial(std::string(kDeskIP));
    auto ask = FirstMessage(*desk);
    ASSERT_TRUE(ask);
    ASSERT_EQ(ask->type, remote::MsgAskPIN) << ask->text;
    const std::string pin = rc_->View(&*host_.st).pin;
    ASSERT_TRUE(remote::Writer(desk).Write(remote::MsgPIN, remote::Encode(pin)));
    auto hello = remote::Read(*desk);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->type, remote::MsgHello);
    desk->Close();
  }

  // Serves a viewer, then takes on a limit of no further thread (as an account other than
  // root) and dials again: exits 0 when that connection was closed and the refusal logged.
  void ServeThenGoWithoutTasks() {
    DeskIsAdmitted();
    const rlimit one{.rlim_cur = 1, .rlim_max = 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setuid(65534) != 0) std::_Exit(2);
    auto refused = Dial(std::string(kDeskIP));
    const bool closed = !remote::Read(*refused);
    const bool logged = log_->AwaitCount(
        "remote desktop: no task could be started for the viewer at 127.0.0.6", 1);
    std::_Exit(closed && logged ? 0 : 1);
  }

  Config cfg_;
  std::shared_ptr<testing::LogRecorder> log_ = testing::LogRecorder::Make();
  testing::RemoteTestHost host_;
  Agents agents_;
  std::shared_ptr<RemoteControl> rc_;
};

TEST_F(ViewerBoundsTest, FloodsAreBoundedAndANormalViewerIsStillServed) {
  struct Flood {
    std::string label;
    int viewers;           // flooding peers, each from its own address
    int each;              // connections per flooding peer
    size_t held;           // connections asked for a PIN
    bool desk_during;      // the normal viewer is admitted while the flood holds its places
  };
  const Flood floods[] = {
      {"one peer opens 300 connections", 1, 300, 8, true},
      {"twenty peers open 10 each", 20, 10, 128, false},
  };
  const size_t tasks_before = base::RunningTasks().size();
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.label);
    std::vector<std::shared_ptr<base::Stream>> held;
    size_t refused = 0;
    for (int v = 1; v <= f.viewers; ++v) {
      for (int i = 0; i < f.each; ++i) {
        auto conn = Dial(FlooderIP(v));
        auto said = FirstMessage(*conn);
        ASSERT_TRUE(said);
        if (said->type == remote::MsgAskPIN) {
          held.push_back(conn);
          continue;
        }
        EXPECT_EQ(said->type, remote::MsgBye);
        EXPECT_EQ(said->text, kBusy);
        EXPECT_FALSE(remote::Read(*conn)) << "a refused connection is closed";
        conn->Close();
        ++refused;
      }
    }
    EXPECT_EQ(held.size(), f.held);
    EXPECT_EQ(refused, f.viewers * f.each - f.held);
    // One task per connection served, and no more.
    EXPECT_LE(base::RunningTasks().size(), tasks_before + f.held + 16);
    if (f.desk_during) {
      DeskIsAdmitted();
    } else {
      auto desk = Dial(std::string(kDeskIP));
      auto said = FirstMessage(*desk);
      ASSERT_TRUE(said);
      EXPECT_EQ(said->text, kBusy);
    }

    // The flood hangs up: its places come back, for the normal viewer and the flooders too.
    for (auto& conn : held) conn->Close();
    ASSERT_TRUE(Eventually([&] { return base::RunningTasks().size() <= tasks_before + 16; },
                           60s));
    DeskIsAdmitted();
    auto again = Dial(FlooderIP(1));
    auto said = FirstMessage(*again);
    ASSERT_TRUE(said);
    EXPECT_EQ(said->type, remote::MsgAskPIN);
  }
}

// What a viewer sends is read within the limit of the part it is in: 1 KiB in the PIN
// dialogue, 64 KiB in a session. A message at the limit is taken (a ping in the dialogue is
// answered, one in a session goes on to the agent); one byte more ends the connection.
TEST_F(ViewerBoundsTest, EachPartOfAViewersConnectionReadsWithinItsLimit) {
  const struct {
    std::string label;
    bool in_session;
    size_t size;
    bool taken;
  } cases[] = {
      {"the PIN dialogue, at its limit", false, 1024, true},
      {"the PIN dialogue, one byte over", false, 1025, false},
      {"a session, at its limit", true, 65536, true},
      {"a session, one byte over", true, 65537, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto desk = Dial(std::string(kDeskIP));
    auto ask = FirstMessage(*desk);
    ASSERT_TRUE(ask);
    ASSERT_EQ(ask->type, remote::MsgAskPIN) << ask->text;
    if (c.in_session) {
      const std::string pin = rc_->View(&*host_.st).pin;
      ASSERT_TRUE(remote::Writer(desk).Write(remote::MsgPIN, remote::Encode(pin)));
      auto hello = remote::Read(*desk);
      ASSERT_TRUE(hello);
      ASSERT_EQ(hello->type, remote::MsgHello);
    }
    ASSERT_TRUE(remote::Writer(desk).Write(remote::MsgPing, base::Bytes(c.size, 'p')));
    if (c.in_session && c.taken) {
      auto agent = agents_.Last();
      ASSERT_NE(agent, nullptr);
      auto [limit, cancel] = base::WithTimeout(base::Context::Background(), 20s);
      limit.OnDone([agent] { agent->Close(); });
      auto got = remote::Read(*agent);
      while (got && got->type != remote::MsgPing) got = remote::Read(*agent);
      cancel();
      ASSERT_TRUE(got) << "the agent never got the ping";
      EXPECT_EQ(got->payload.size(), c.size);
    } else {
      // Until the connection ends: a pong, or nothing more than a goodbye. A connection that
      // the service keeps is closed here after a while, and fails the case.
      auto [limit, cancel] = base::WithTimeout(base::Context::Background(), 20s);
      limit.OnDone([desk] { desk->Close(); });
      std::vector<remote::MsgType> said;
      for (auto m = remote::Read(*desk); m; m = remote::Read(*desk)) {
        said.push_back(m->type);
        if (m->type == remote::MsgPong) break;
      }
      EXPECT_FALSE(limit.Done()) << "the service kept the connection";
      cancel();
      EXPECT_EQ(std::ranges::count(said, remote::MsgPong), c.taken ? 1 : 0);
    }
    desk->Close();
  }
}

// At the system's task limit a viewer's connection is refused and the service goes on: run
// in a child process that, once a viewer has been served, may start no more threads.
TEST_F(ViewerBoundsTest, NoTaskToBeHadRefusesTheConnectionAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a task limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeThenGoWithoutTasks(), ::testing::ExitedWithCode(0), "");
}

// On the fake clock: a viewer that keeps the PIN dialogue going past its time limit, with a
// wrong PIN just before each prompt runs out, is cut; one that types nothing is told so.
struct OnTheFakeClock {
  base::FakeClock clock_;
};
class ViewerAdmissionTest : public OnTheFakeClock, public ViewerBoundsTest {
 protected:
  ViewerAdmissionTest() : ViewerBoundsTest(&clock_) { idle_timers_ = clock_.Pending(); }

  // Advances the clock once the service waits on `timers` more than when idle.
  void AdvanceWhenWaiting(size_t timers, base::Duration d) {
    ASSERT_TRUE(clock_.AwaitPending(idle_timers_ + timers));
    clock_.Advance(d);
  }

  size_t idle_timers_ = 0;
};

TEST_F(ViewerAdmissionTest, TheDialogueHasATimeLimit) {
  auto slow = Dial(std::string(kDeskIP));
  auto ask = FirstMessage(*slow);
  ASSERT_TRUE(ask);
  ASSERT_EQ(ask->type, remote::MsgAskPIN);
  AdvanceWhenWaiting(2, 170s);  // the admission's limit and the prompt's
  ASSERT_TRUE(remote::Writer(slow).Write(remote::MsgPIN, remote::Encode("000000")));
  ASSERT_TRUE(log_->AwaitCount("remote desktop: desk typed a wrong PIN", 1));
  AdvanceWhenWaiting(2, 1s);  // the pause after a wrong PIN
  auto again = FirstMessage(*slow);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->type, remote::MsgAskPIN);
  EXPECT_EQ(again->text, "That PIN is not right. 2 more tries.");
  AdvanceWhenWaiting(2, 170s);  // 341 s since the viewer came
  EXPECT_FALSE(remote::Read(*slow)) << "cut without a further prompt";
  ASSERT_TRUE(Eventually([&] { return clock_.Pending() == idle_timers_; }));

  // A viewer that types nothing hears why after three minutes.
  auto silent = Dial(std::string(kDeskIP));
  ASSERT_TRUE(FirstMessage(*silent));
  AdvanceWhenWaiting(2, 180s);
  auto bye = FirstMessage(*silent);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->type, remote::MsgBye);
  EXPECT_EQ(bye->text, "no PIN was typed");
}

// A viewer whose PC left the network sends nothing more and its connection never ends: after
// a minute without a word its connection and its agent's stream are closed and it no longer
// counts as viewing. A viewer that only watches keeps its session with its pings.
TEST_F(ViewerAdmissionTest, AViewerThatFallsSilentIsLetGo) {
  auto desk = Dial(std::string(kDeskIP));
  auto ask = FirstMessage(*desk);
  ASSERT_TRUE(ask);
  ASSERT_EQ(ask->type, remote::MsgAskPIN);
  ASSERT_TRUE(remote::Writer(desk).Write(remote::MsgPIN, remote::Encode(rc_->View(&*host_.st).pin)));
  auto hello = remote::Read(*desk);
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->type, remote::MsgHello);
  auto agent = agents_.Last();
  ASSERT_TRUE(agent);
  auto opening = remote::Read(*agent);
  ASSERT_TRUE(opening);
  ASSERT_EQ(opening->type, remote::MsgViewer);
  ASSERT_TRUE(Eventually([&] { return rc_->View(&*host_.st).active == 1; }));

  ASSERT_TRUE(clock_.AwaitPending(idle_timers_ + 1));  // the silence watch
  for (int i = 0; i < 8; ++i) {  // two minutes of pings every 15 s
    ASSERT_TRUE(remote::Writer(desk).Write(remote::MsgPing, {}));
    auto relayed = remote::Read(*agent);
    ASSERT_TRUE(relayed);
    ASSERT_EQ(relayed->type, remote::MsgPing);
    clock_.Advance(15s);
  }
  clock_.Advance(45s);
  EXPECT_EQ(rc_->View(&*host_.st).active, 1);
  clock_.Advance(15s);
  EXPECT_FALSE(remote::Read(*agent)) << "the agent's stream is closed";
  ASSERT_TRUE(log_->AwaitCount("remote desktop: desk stopped viewing this PC", 1));
  EXPECT_EQ(log_->Count("remote desktop: desk has sent nothing for a while; ending its session"),
            1u);
  EXPECT_EQ(rc_->View(&*host_.st).active, 0);
  desk->Close();
}

}  // namespace
}  // namespace tarn::client
