/*
 * Drives PeerTimers with a fake clock and counts the actions it asks for. The fixture links the
 * recorder and the timers in both directions and calls Start, without which events would arm
 * nothing. Handshake waits carry random jitter that only lengthens them, so the tests look just
 * before the shortest possible wait and again after the longest.
 */
#include "internal/wireguard/timers.h"

#include <gtest/gtest.h>

#include "internal/wireguard/constants.h"

namespace tarn::wireguard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Records what the timers asked for; a retried initiation re-arms retransmission, as the
// device's does.
struct Recorder : TimerActions {
  PeerTimers* timers = nullptr;
  int initiations = 0, retries = 0, keepalives = 0, drops = 0, zeroed = 0;
  void SendHandshakeInitiation(bool retry) override {
    ++initiations;
    if (retry) ++retries;
    timers->HandshakeInitiated();
  }
  void SendKeepalive() override { ++keepalives; }
  void DropStagedPackets() override { ++drops; }
  void ZeroKeyMaterial() override { ++zeroed; }
  void ClearEndpointSource() override {}
  void LogVerbose(const std::string&) override {}
};

class TimersTest : public ::testing::Test {
 protected:
  TimersTest() : timers_(clock_, rec_) {
    // The recorder needs the timers' address and the timers need the recorder, so this half of the
    // link is made last.
    rec_.timers = &timers_;
    timers_.Start();
  }
  // Order matters: timers_ is built from the clock and the recorder, so it is declared after both
  // and destroyed before them.
  base::FakeClock clock_;
  Recorder rec_;
  PeerTimers timers_;
};

TEST_F(TimersTest, RetriesEveryRekeyTimeoutThenGivesUp) {
  timers_.HandshakeInitiated();
  clock_.Advance(kRekeyTimeout - milliseconds(1));
  EXPECT_EQ(rec_.retries, 0);
  clock_.Advance(kRekeyTimeoutJitterMax + milliseconds(1));
  EXPECT_EQ(rec_.retries, 1);
  // Each step covers a full wait with the largest jitter; the steps left over after giving up show
  // that no further retry follows.
  for (int i = 0; i < 40; ++i) clock_.Advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  EXPECT_EQ(rec_.retries, kMaxTimerHandshakes + 1);
  EXPECT_EQ(rec_.drops, 1);
  EXPECT_TRUE(timers_.ZeroKeyPending());
  clock_.Advance(kRejectAfterTime * 3);
  EXPECT_EQ(rec_.zeroed, 1);
}

TEST_F(TimersTest, CompletedHandshakeStopsRetries) {
  timers_.HandshakeInitiated();
  clock_.Advance(seconds(2));
  timers_.HandshakeComplete();
  clock_.Advance(seconds(60));
  EXPECT_EQ(rec_.retries, 0);
}

TEST_F(TimersTest, KeepaliveAnswersReceivedDataUnlessWeSendFirst) {
  timers_.DataReceived();
  clock_.Advance(kKeepaliveTimeout - milliseconds(1));
  EXPECT_EQ(rec_.keepalives, 0);
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(rec_.keepalives, 1);

  timers_.DataReceived();
  clock_.Advance(seconds(3));
  timers_.AnyAuthenticatedPacketSent();
  clock_.Advance(seconds(30));
  EXPECT_EQ(rec_.keepalives, 1);
}

TEST_F(TimersTest, UnansweredDataStartsANewHandshake) {
  timers_.DataSent();
  clock_.Advance(kKeepaliveTimeout + kRekeyTimeout - milliseconds(1));
  EXPECT_EQ(rec_.initiations, 0);
  clock_.Advance(kRekeyTimeoutJitterMax + milliseconds(1));
  EXPECT_EQ(rec_.initiations, 1);
  EXPECT_EQ(rec_.retries, 0);

  // A second set of timers with its own recorder: the initiation above re-armed retransmission in
  // timers_, and its retries during the next 35 seconds must not be counted here.
  Recorder quiet;
  PeerTimers other(clock_, quiet);
  quiet.timers = &other;
  other.Start();
  other.DataSent();
  clock_.Advance(seconds(5));
  other.AnyAuthenticatedPacketReceived();  // an answer came
  clock_.Advance(seconds(30));
  EXPECT_EQ(quiet.initiations, 0);
}

TEST_F(TimersTest, PersistentKeepaliveFillsSilence) {
  timers_.SetPersistentKeepalive(25);
  timers_.AnyAuthenticatedPacketTraversal();
  clock_.Advance(seconds(20));
  timers_.AnyAuthenticatedPacketTraversal();  // traffic pushes it back
  // The packet at 20 s moved the deadline from 25 s to 45 s, so nothing is sent by 44 s and one
  // keepalive goes out at 45 s.
  clock_.Advance(seconds(24));
  EXPECT_EQ(rec_.keepalives, 0);
  clock_.Advance(seconds(1));
  EXPECT_EQ(rec_.keepalives, 1);
}

TEST_F(TimersTest, OldKeysAreErasedAndStopCancelsEverything) {
  timers_.SessionDerived();
  clock_.Advance(kRejectAfterTime * 3 - seconds(1));
  EXPECT_EQ(rec_.zeroed, 0);
  clock_.Advance(seconds(1));
  EXPECT_EQ(rec_.zeroed, 1);

  timers_.SessionDerived();
  timers_.HandshakeInitiated();
  timers_.DataReceived();
  timers_.Stop();
  clock_.Advance(seconds(1000));
  // Still the one erasure from the first session; the second session's deadline was cancelled by
  // Stop.
  EXPECT_EQ(rec_.zeroed, 1);
  EXPECT_EQ(rec_.retries, 0);
  EXPECT_EQ(rec_.keepalives, 0);
}

}  // namespace
}  // namespace tarn::wireguard
