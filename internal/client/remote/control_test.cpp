// Remote desktop's host side against a small host: the PIN and its rules, unattended grants,
// the tray registration on the fake clock, the status record, the checks before a session by
// Tarn ID, and the PIN dialogue on a real loopback listener with viewers from two addresses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/fd_stream.h"
#include "internal/client/daemon.h"
#include "internal/client/remote/control.h"
#include "internal/client/remote/test_host.h"
#include "internal/client/test_support.h"
#include "internal/control/pin.h"
#include "internal/platform/other_account_testing.h"
#include "internal/remote/reader.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;

using Host = testing::RemoteTestHost;

class RemoteControlTest : public ::testing::Test {
 protected:
  RemoteControlTest() {
    cfg_.clock = &clock_;
    cfg_.log = log_->Fn();
    host_.st->peers = {{.id = 11, .name = "Kitchen PC", .ip = "127.0.0.1", .public_key = "key-k"},
                       {.id = 12, .name = "Office", .ip = "127.0.0.2", .public_key = "key-o"}};
    rc_ = std::make_shared<RemoteControl>(FeatureEnv{host_, cfg_});
  }
  ~RemoteControlTest() override { rc_->Stop(); }

  std::string PIN() { return rc_->View(&*host_.st).pin; }

  base::FakeClock clock_;
  Config cfg_;
  std::shared_ptr<testing::LogRecorder> log_ = testing::LogRecorder::Make();
  Host host_;
  std::shared_ptr<RemoteControl> rc_;
};

TEST_F(RemoteControlTest, PINShownOnlyWhileOnAndProofMatchesIt) {
  EXPECT_EQ(rc_->View(nullptr).pin, "");
  EXPECT_EQ(rc_->View(&*host_.st).pin, "");
  ASSERT_TRUE(rc_->SetRemote(true));
  const std::string pin = PIN();
  ASSERT_EQ(pin.size(), 6u);
  EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(PIN(), pin);  // the same until something renews it
  auto proof = rc_->PinProof();
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->salt.size(), 32u);
  EXPECT_EQ(proof->hash, control::PINHash(proof->salt, pin));

  // Every switch makes a new PIN, and a new PIN comes with a new salt.
  ASSERT_TRUE(rc_->SetRemote(true));
  EXPECT_NE(rc_->PinProof()->salt, proof->salt);
  host_.st->remote_on = false;
  EXPECT_EQ(rc_->View(&*host_.st).pin, "");
}

TEST_F(RemoteControlTest, APINWorksOnceAndWithBlanks) {
  ASSERT_TRUE(rc_->SetRemote(true));
  const std::string pin = PIN();
  EXPECT_EQ(rc_->CheckPIN(" " + pin.substr(0, 3) + " \t" + pin.substr(3) + " "), PINCheck::kRight);
  EXPECT_NE(PIN(), pin);
  EXPECT_EQ(rc_->CheckPIN(pin), PINCheck::kWrong);
}

TEST_F(RemoteControlTest, FiveWrongPINsOfAnyViewersMakeANewOne) {
  ASSERT_TRUE(rc_->SetRemote(true));
  const std::string pin = PIN();
  const std::string wrong = pin == "000000" ? "111111" : "000000";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rc_->CheckPIN(wrong), PINCheck::kWrong);
  EXPECT_EQ(PIN(), pin);
  EXPECT_EQ(rc_->CheckPIN(wrong), PINCheck::kRenewed);
  EXPECT_NE(PIN(), pin);
  EXPECT_EQ(rc_->CheckPIN(pin), PINCheck::kWrong);
  EXPECT_EQ(rc_->CheckPIN(PIN()), PINCheck::kRight);
}

TEST_F(RemoteControlTest, WithoutAStateNothingIsOnAndSwitchesFail) {
  cfg_.remote_agent = [](const std::string&) -> base::Result<std::shared_ptr<base::Stream>> {
    return base::Fail(base::Error("unused"));
  };
  host_.st.reset();
  const RemoteStatus s = rc_->View(nullptr);
  EXPECT_FALSE(s.enabled || s.ready || s.signin);
  EXPECT_TRUE(base::Is(rc_->SetRemote(true).error(), ErrNotLoggedIn));
  EXPECT_TRUE(base::Is(rc_->SetUnattended("Office", true).error(), ErrNotLoggedIn));
}

TEST_F(RemoteControlTest, UnattendedGrantsByIdNameOrAddress) {
  ASSERT_TRUE(rc_->SetUnattended("12", true));
  ASSERT_TRUE(rc_->SetUnattended("kitchen pc", true));
  ASSERT_TRUE(rc_->SetUnattended("127.0.0.2", true));  // granted again: moves to the end
  ASSERT_EQ(host_.st->remote_unattended.size(), 2u);
  EXPECT_EQ(host_.st->remote_unattended[0].key, "key-k");
  EXPECT_EQ(host_.st->remote_unattended[1].key, "key-o");

  // The status names a grant by the peer's current name; a departed device keeps its own.
  host_.st->peers[0].name = "Kitchen";
  host_.st->peers.pop_back();
  const RemoteStatus s = rc_->View(&*host_.st);
  ASSERT_EQ(s.unattended.size(), 2u);
  EXPECT_EQ(s.unattended[0].name, "Kitchen");
  EXPECT_EQ(s.unattended[1].name, "Office");

  ASSERT_TRUE(rc_->SetUnattended("OFFICE", false));  // revoked by its stored name
  ASSERT_EQ(host_.st->remote_unattended.size(), 1u);
  auto missing = rc_->SetUnattended("Garage \"2\"", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), R"(no device called "Garage \"2\"" on your network)");
  EXPECT_EQ(host_.st->remote_unattended.size(), 1u);
}

TEST_F(RemoteControlTest, TrayRegistrationIsFreshFor90Seconds) {
  EXPECT_FALSE(rc_->RegisterAgent(5000, "00112233445566778899aabbccddee", geteuid()));
  EXPECT_EQ(
      rc_->RegisterAgent(5000, "zz112233445566778899aabbccddeeff", geteuid()).error().Text(),
      "bad agent token");
  EXPECT_FALSE(rc_->TrayFresh());
  ASSERT_TRUE(rc_->RegisterAgent(5000, "00112233445566778899AABBCCDDEEFF", geteuid()));
  clock_.Advance(89s);
  clock_.SetWall(1h);  // moving the wall clock neither ages nor refreshes a registration
  EXPECT_TRUE(rc_->View(&*host_.st).ready);
  EXPECT_TRUE(rc_->TrayFresh());
  clock_.SetWall(-2h);
  clock_.Advance(1s);
  EXPECT_FALSE(rc_->View(&*host_.st).ready);
  EXPECT_FALSE(rc_->TrayFresh());
}

TEST_F(RemoteControlTest, SessionsByTarnIDAreCheckedBeforeTheServerIsAsked) {
  host_.st->tarn_id = "123456789";
  // Without a control-server client (as on a PC without an account) nothing goes out.
  auto r = rc_->ConnectRemote(base::Context::Background(), "987654321", "123456");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("log in to NEXLOR Tarn to connect to other PCs"));

  // The live sessions of the status, and a fresh outgoing one kept across a sync.
  host_.sessions = {
      {.id = 1, .peer = {.id = 5, .name = "gone"}, .guest = true, .until = clock_.Now() - 1s},
      {.id = 2, .peer = {.id = 6, .name = "there"}, .guest = true, .until = clock_.Now() + 60s}};
  const RemoteStatus s = rc_->View(&*host_.st);
  ASSERT_EQ(s.sessions.size(), 1u);
  EXPECT_EQ(s.sessions[0].peer, "there");
  EXPECT_EQ(s.sessions[0].peer_id, 6u);
}

// ---- The PIN dialogue on a real listener.

using testing::DialFrom;

struct Said {
  remote::MsgType type = 0;
  std::string text;
};
Said Next(base::Stream& s) {
  auto m = remote::Read(s);
  if (!m) return {};
  auto t = remote::DecodeText(m->payload);
  return {m->type, t ? *t : ""};
}
void Type(base::Stream& s, std::string_view pin) {
  (void)remote::Writer(std::shared_ptr<base::Stream>(&s, [](base::Stream*) {}))
      .Write(remote::MsgPIN, remote::Encode(pin));
}

class RemoteListenerTest : public RemoteControlTest {
 protected:
  void Listen() {
    rc_->Start(base::Context::Background());
    auto ip = net::ParseAddr("127.0.0.1");
    rc_->StartServing(*host_.st, *ip);
    for (int i = 0; i < 1000 && host_.ListenAddr().empty(); ++i) {
      std::this_thread::sleep_for(10ms);  // polls for the listener's start
    }
    ASSERT_FALSE(host_.ListenAddr().empty());
  }
  std::shared_ptr<base::Stream> Viewer(const std::string& from) {
    return DialFrom(from, host_.ListenAddr());
  }
};

TEST_F(RemoteListenerTest, RefusalsComeInOrder) {
  Listen();
  // A device that is no peer may be a guest whose session the next sync brings: it is
  // refused once the wait for that sync is over (the clock moves a second at a time).
  auto stranger = Viewer("127.0.0.3");
  auto said = std::async(std::launch::async, [&] { return Next(*stranger); });
  int waited = 0;
  for (; waited < 100 && said.wait_for(10ms) != std::future_status::ready; ++waited) {
    clock_.Advance(1s);
  }
  EXPECT_EQ(said.get().text, "that device is not on this network");
  EXPECT_GE(waited, 9);
  auto off = Viewer("127.0.0.1");
  EXPECT_EQ(Next(*off).text, "remote control is turned off on this PC");
  ASSERT_TRUE(host_.ChangeState([](State& st) { st.remote_on = true; }));
  auto no_agent = Viewer("127.0.0.1");
  EXPECT_EQ(Next(*no_agent).text, "nobody is signed in at this PC to share its screen");
}

TEST_F(RemoteListenerTest, AWrongPINPausesOnlyThatPC) {
  ASSERT_TRUE(rc_->SetRemote(true));
  ASSERT_TRUE(rc_->RegisterAgent(9, "00112233445566778899aabbccddeeff", geteuid()));
  Listen();
  const std::string pin = PIN();
  const std::string wrong = pin == "000000" ? "111111" : "000000";

  auto guesser = Viewer("127.0.0.1");
  Said first = Next(*guesser);
  ASSERT_EQ(first.type, remote::MsgAskPIN);
  EXPECT_EQ(first.text, "");
  Type(*guesser, wrong);

  // The other PC is asked at once and its right PIN is taken while the guesser waits.
  auto other = Viewer("127.0.0.2");
  ASSERT_EQ(Next(*other).type, remote::MsgAskPIN);
  Type(*other, pin);
  // Past the PIN, nothing listens at the agent's registered port: its tray has ended without
  // a word, so nobody shares the screen, and the status says so from then on.
  EXPECT_TRUE(rc_->View(&*host_.st).ready);
  EXPECT_EQ(Next(*other).text, "nobody is signed in at this PC to share its screen");
  EXPECT_FALSE(rc_->View(&*host_.st).ready);

  // The guesser's next prompt comes only after its pause: the clock is moved on until it does.
  auto next = std::async(std::launch::async, [&] { return Next(*guesser); });
  for (int i = 0; i < 1000 && next.wait_for(10ms) != std::future_status::ready; ++i) {
    clock_.Advance(1s);
  }
  ASSERT_EQ(next.wait_for(0s), std::future_status::ready);
  Said second = next.get();
  EXPECT_EQ(second.type, remote::MsgAskPIN);
  EXPECT_EQ(second.text, "That PIN is not right. 2 more tries.");
}

// A screen agent's port taken by a program of another account (the registering tray has gone,
// and someone else bound its port): the service checks whom it reached before it sends the
// token, and that program reads nothing. Registered for that account, the token does go out,
// so the check is what stops it.
TEST_F(RemoteListenerTest, TheTokenGoesOnlyToTheRegisteringAccountsPort) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  platform::testing::ForeignListener other(2, 16);
  ASSERT_NE(other.Port(), 0);
  ASSERT_TRUE(rc_->SetRemote(true));
  ASSERT_TRUE(rc_->SetUnattended("Kitchen PC", true));
  Listen();

  ASSERT_TRUE(rc_->RegisterAgent(other.Port(), "00112233445566778899aabbccddeeff", geteuid()));
  auto viewer = Viewer("127.0.0.1");
  EXPECT_EQ(Next(*viewer).text, "this PC's screen sharing port belongs to another user");
  EXPECT_EQ(other.NextCaller(), 0);
  EXPECT_EQ(log_->Count("remote desktop: the screen agent's port"), 1u);

  ASSERT_TRUE(rc_->RegisterAgent(other.Port(), "00112233445566778899aabbccddeeff",
                                 platform::testing::ForeignListener::kAccount));
  auto second = Viewer("127.0.0.1");
  EXPECT_GE(other.NextCaller(), 16);
}

}  // namespace
}  // namespace tarn::client
