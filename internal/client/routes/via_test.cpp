#include "internal/client/routes/via.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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

  base::FakeClock clock_;
  Config cfg_;
  ViaHost host_;
  // The node answered `ago`: the engine stamps the wall time and reads the monotonic clock.
  void Answer(base::Duration ago) {
    handshake_ = engine::PeerStatus{.last_handshake = clock_.Now() - ago,
                                    .last_handshake_mono = clock_.Mono() - ago};
  }

  std::optional<engine::PeerStatus> handshake_;  // none: the engine does not know the node
  ViaFeature feature_{FeatureEnv{.host = host_, .config = cfg_},
                      [this](engine::Engine*, const control::Node&)
                          -> std::optional<engine::PeerStatus> { return handshake_; }};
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

}  // namespace
}  // namespace tarn::client
