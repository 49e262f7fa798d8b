#include "internal/client/routes/via.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/armed_clock_test.h"
#include "internal/base/clock.h"
#include "internal/client/feature_testing.h"
#include "internal/client/mesh.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kNas = 9;

// A logged-in PC with a running mesh (no engine inside: the test answers for the peer) and
// the device "nas" chosen for via.
class ViaHost : public testing::BareHost {
 public:
  ViaHost() {
    st_.node_id = 7;
    st_.via = kNas;
    st_.peers = {{.id = kNas,
                  .name = "nas",
                  .ip = "100.64.0.9",
                  .public_key = keys::NewPrivateKey()->Public().String(),
                  .share_net = true}};
  }
  std::optional<State> CurrentState() override { return st_; }
  base::Result<void> ChangeState(const std::function<void(State&)>& change) override {
    change(st_);
    return {};
  }
  std::shared_ptr<const Mesh> RunningMesh() override { return mesh_; }
  State& St() { return st_; }

 private:
  State st_;
  std::shared_ptr<const Mesh> mesh_ = std::make_shared<Mesh>();
};

// The health check on a fake clock, with the node's last handshake set by the test.
class ViaHealth : public ::testing::Test {
 protected:
  ViaHealth() {
    cfg_.clock = &clock_;
    cfg_.skip_netcfg = true;
    cfg_.log = [this](std::string_view line) { lines_.emplace_back(line); };
  }
  ~ViaHealth() override { feature_.Stop(); }

  bool Active() {
    auto view = feature_.View(&host_.St());
    return view && view->active;
  }
  std::string Error() {
    auto view = feature_.View(&host_.St());
    return view ? view->error : "no view";
  }

  base::testing::ArmedClock clock_;
  Config cfg_;
  ViaHost host_;
  // The node answered `ago`: the engine stamps the wall time and reads the monotonic clock.
  void Answer(base::Duration ago) {
    handshake_ = engine::PeerStatus{.last_handshake = clock_.Now() - ago,
                                    .last_handshake_mono = clock_.Mono() - ago};
  }

  std::optional<engine::PeerStatus> handshake_;  // none: the engine does not know the node
  uint64_t rx_ = 0, tx_ = 0;                     // the node's counters
  ViaFeature feature_{FeatureEnv{.host = host_, .config = cfg_},
                      [this](engine::Engine*, const control::Node&)
                          -> std::optional<engine::PeerStatus> {
                        if (!handshake_) return std::nullopt;
                        engine::PeerStatus peer = *handshake_;
                        peer.rx_bytes = rx_;
                        peer.tx_bytes = tx_;
                        return peer;
                      }};
  std::vector<std::string> lines_;
};

// One via's life, each step a sync: the check ends via only after more than 180 s of
// activity without a handshake for more than 180 s, then waits 30 s and a fresh handshake.
TEST_F(ViaHealth, EndsASilentNodeAndBringsItBackWhenItAnswers) {
  struct Step {
    std::string what;
    base::Duration advance;                  // before this sync
    std::optional<base::Duration> answered;  // how long ago the node answered; none: never
    bool active;                             // after the sync
  };
  const Step steps[] = {
      {"never answered: not activated", 0s, std::nullopt, false},
      {"answered: activated", 0s, 5s, true},
      {"silent but active only 180 s", 180s, std::nullopt, true},
      {"answered at the limit", 20s, 180s, true},
      {"silent past the limit after 200 s of activity", 0s, 181s, false},
      {"answers again within the 30 s pause", 10s, 1s, false},
      {"pause over but the answer is too old", 20s, 181s, false},
      {"pause over and a fresh answer", 0s, 2s, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    clock_.Advance(s.advance);
    if (s.answered) Answer(*s.answered);
    else handshake_ = engine::PeerStatus{};
    feature_.Maintain();
    EXPECT_EQ(Active(), s.active);
  }
  EXPECT_EQ(std::ranges::count(lines_, "use network: no handshake with nas for 3m0s"), 1)
      << ::testing::PrintToString(lines_);
  EXPECT_EQ(Error(), "");
}

// Setting the wall clock, as NTP or a user does, changes no age: via stays on while the node
// answers, and a silent node is found silent after its 180 s, not an hour early or late.
TEST_F(ViaHealth, WallClockJumpsChangeNoAge) {
  for (const base::Duration jump : {base::Duration(1h), base::Duration(-1h)}) {
    SCOPED_TRACE(base::FormatDuration(jump));
    Answer(0s);
    feature_.Maintain();
    ASSERT_TRUE(Active());
    clock_.Advance(200s);
    Answer(0s);
    clock_.SetWall(jump);
    feature_.Maintain();
    EXPECT_TRUE(Active()) << "a node that answered just now counts as silent";
    clock_.Advance(179s);
    feature_.Maintain();
    EXPECT_TRUE(Active());
    clock_.Advance(2s);
    feature_.Maintain();
    EXPECT_FALSE(Active()) << "silent for 181 s";
    clock_.Advance(31s);  // the pause after a silent node
  }
  EXPECT_EQ(std::ranges::count(lines_, "use network: no handshake with nas for 3m0s"), 2)
      << ::testing::PrintToString(lines_);
}

// The error the user sees while via waits for the node to come back.
TEST_F(ViaHealth, SaysWhyViaWaits) {
  Answer(0s);
  feature_.Maintain();
  ASSERT_TRUE(Active());
  clock_.Advance(181s);
  feature_.Maintain();
  EXPECT_EQ(Error(), "nas is not answering; using the normal internet connection until it is back");

  Answer(0s);
  clock_.Advance(30s);
  feature_.Maintain();
  ASSERT_TRUE(Active());
  host_.St().peers.clear();  // the node left the network
  feature_.Maintain();
  EXPECT_FALSE(Active());
  EXPECT_EQ(Error(), "the device is no longer on your network");
}

// Via switched off between a sync and its health check stays off, however well the node answers.
TEST_F(ViaHealth, StaysOffOnceSwitchedOff) {
  Answer(0s);
  feature_.Maintain();
  ASSERT_TRUE(Active());
  ASSERT_TRUE(feature_.SetVia(0));
  feature_.Maintain();
  EXPECT_FALSE(feature_.View(&host_.St()).has_value());
  EXPECT_EQ(host_.St().via, 0u);
}

// The health clock's checks act only while the network is up: before Up, and after Down, they
// bring via up for no answering node however long the clock runs.
TEST_F(ViaHealth, TheClockActsOnlyWhileTheNetworkIsUp) {
  Answer(0s);
  feature_.Start(base::Context::Background());
  ASSERT_TRUE(clock_.AwaitArmed(kHealthPeriod, 1));
  ASSERT_TRUE(clock_.Round(kHealthPeriod));
  EXPECT_FALSE(Active()) << "brought up before the network was";

  ASSERT_TRUE(feature_.Up());
  ASSERT_TRUE(Active()) << Error();
  feature_.Down();
  for (int i = 0; i < 3; ++i) {
    Answer(0s);
    ASSERT_TRUE(clock_.Round(kHealthPeriod));
    EXPECT_FALSE(Active()) << "brought up again after Down";
  }
}

// A node that went away keeps a fresh handshake for minutes; what tells is that the traffic
// sent to it gets nothing back. Each step is a health check after the clock and the node's
// counters moved; the handshake stays 10 s old throughout.
TEST_F(ViaHealth, EndsANodeThatDoesNotAnswerItsTraffic) {
  struct Step {
    std::string what;
    base::Duration advance;
    uint64_t sent, received;  // bytes since the last step
    bool active, connected;   // after the check
  };
  const Step steps[] = {
      {"activated", 0s, 0, 0, true, true},
      {"traffic answered", 5s, 5000, 3000, true, true},
      {"only keepalives of ours, which ask for no answer", 5s, 32, 0, true, true},
      {"another keepalive", 10s, 32, 0, true, true},
      {"two keepalives between checks far apart", 20s, 64, 0, true, true},
      {"no more than that, 15 s later", 15s, 0, 0, true, true},
      {"traffic goes out, nothing back yet", 5s, 1500, 0, true, true},
      {"still nothing back after 10 s", 10s, 800, 0, true, true},
      {"nothing back after 15 s", 5s, 800, 0, false, false},
      {"handshake still fresh, pause over, no answer", 30s, 148, 0, false, false},
      {"it answers", 5s, 0, 92, true, true},
  };
  Answer(0s);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    clock_.Advance(s.advance);
    Answer(10s);
    tx_ += s.sent;
    rx_ += s.received;
    feature_.Maintain();
    auto view = feature_.View(&host_.St());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->active, s.active);
    EXPECT_EQ(view->connected, s.connected);
    if (!s.active) {
      EXPECT_EQ(view->error,
                "nas is not answering; using the normal internet connection until it is back");
    }
  }
  EXPECT_EQ(std::ranges::count(lines_, "use network: nas has not answered for 15s"), 1)
      << ::testing::PrintToString(lines_);
}

// A device that switches its sharing off takes via down with the reason at the next check;
// the choice stays, so via comes back as soon as it shares again, however old its handshake.
TEST_F(ViaHealth, FollowsTheDeviceSwitchingItsSharingOffAndOn) {
  const std::string not_sharing =
      "nas does not share its network: open NEXLOR Tarn there and switch on \"Let other devices "
      "use this PC's network\" in Settings";
  Answer(0s);
  feature_.Maintain();
  ASSERT_TRUE(Active());

  host_.St().peers[0].share_net = false;
  feature_.Maintain();
  EXPECT_FALSE(Active());
  EXPECT_EQ(Error(), not_sharing);
  EXPECT_EQ(host_.St().via, kNas);

  clock_.Advance(10min);  // nothing went to it meanwhile: no fresh handshake
  feature_.Maintain();
  EXPECT_FALSE(Active());
  host_.St().peers[0].share_net = true;
  feature_.Maintain();
  EXPECT_TRUE(Active());
  EXPECT_EQ(Error(), "");
}

// A start with the saved choice of a device that no longer shares does not put via onto it.
TEST_F(ViaHealth, StartRefusesADeviceThatDoesNotShare) {
  host_.St().peers[0].share_net = false;
  Answer(0s);
  auto up = feature_.Up();
  ASSERT_FALSE(up);
  EXPECT_THAT(up.error().Text(), ::testing::StartsWith("nas does not share"));
  EXPECT_FALSE(Active());
  host_.St().peers[0].share_net = true;
  feature_.Maintain();
  EXPECT_TRUE(Active());
}

}  // namespace
}  // namespace tarn::client
