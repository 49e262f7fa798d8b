#include "internal/client/routes/public_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <mutex>
#include <future>
#include <atomic>
#include <string>
#include <vector>

#include "internal/base/armed_clock_test.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/loopback_test.h"
#include "internal/client/control_fixture.h"
#include "internal/client/feature_testing.h"
#include "internal/client/userspace.h"
#include "internal/control/client.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::ControlFixture;

constexpr std::string_view kConnect = "/api/v1/exits/connect";

// A logged-in PC whose State has a public server chosen, with the fixture as control server.
class ChosenHost : public testing::BareHost {
 public:
  explicit ChosenHost(std::string url) : url_(std::move(url)) {
    st_.node_token = "nt";
    st_.exit = {.id = 7, .country_code = "DE", .city = "Berlin"};
  }
  std::optional<State> CurrentState() override { return st_; }
  base::Result<void> ChangeState(const std::function<void(State&)>& change) override {
    change(st_);
    return {};
  }
  std::optional<control::Client> ControlClient() override { return control::NewClient(url_); }
  const State& St() const { return st_; }

 private:
  std::string url_;
  State st_;
};

// The tunnel's configuration; its server at a loopback port that never answers.
std::string TunnelConfig() {
  const control::ExitConfig cfg{.exit = {.id = 7, .country_code = "DE", .city = "Berlin"},
                                .private_key = keys::NewPrivateKey()->String(),
                                .addresses = {"10.66.0.2/32"},
                                .peer_public_key = keys::NewPrivateKey()->Public().String(),
                                .endpoint = "127.0.0.1:9"};
  return base::json::Encode(cfg);
}

// The health check on a fake clock, with the server's last handshake set by the test.
class PublicServerHealth : public ::testing::Test {
 protected:
  PublicServerHealth() {
    cfg_.clock = &clock_;
    ApplyUserspace(cfg_);
    cfg_.log = [this](std::string_view line) { lines_.emplace_back(line); };
  }
  ~PublicServerHealth() override { feature_.Stop(); }

  void Maintain() { feature_.Maintain(base::Context::Background()); }
  size_t Connects() { return control_.Seen(kConnect).size(); }
  bool Logged(std::string_view text) const {
    return std::ranges::find(lines_, text) != lines_.end();
  }
  std::string Error() {
    auto view = feature_.View(&host_.St());
    return view ? view->error : "no view";
  }

  ControlFixture control_;
  base::testing::ArmedClock clock_;
  Config cfg_;
  ChosenHost host_{control_.URL()};
  base::MonoTime handshake_;  // zero: the server never answered
  PublicServerFeature feature_{FeatureEnv{.host = host_, .config = cfg_},
                               [this](const ExitTunnel&) { return handshake_; }};
  std::vector<std::string> lines_;
};

// A tunnel is rebuilt only when it is more than 180 s old and its server has been silent for
// more than 180 s; a young tunnel is left alone however silent. Setting the wall clock (as
// NTP or a user does) changes no age.
TEST_F(PublicServerHealth, RebuildsOnlyAnOldSilentTunnel) {
  struct Case {
    std::string name;
    base::Duration age;                      // of the tunnel at the check
    std::optional<base::Duration> answered;  // how long ago the server answered; none: never
    bool rebuilt;
    base::Duration wall_set{};               // the wall clock set forward (or back) meanwhile
  };
  const Case cases[] = {
      {"young, never answered", 100s, std::nullopt, false},
      {"at the limit, never answered", 180s, std::nullopt, false},
      {"old, never answered", 181s, std::nullopt, true},
      {"old, answered lately", 181s, 10s, false},
      {"old, answered at the limit", 200s, 180s, false},
      {"old, silent past the limit", 200s, 181s, true},
      {"young, the wall clock an hour forward", 100s, std::nullopt, false, 1h},
      {"old and answering, the wall clock an hour forward", 200s, 10s, false, 1h},
      {"old and silent, the wall clock an hour back", 200s, 181s, true, -1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control_.Script(std::string(kConnect), 200, TunnelConfig());
    feature_.Down();
    handshake_ = {};
    lines_.clear();
    control_.Forget();
    Maintain();  // no tunnel and no pause: built at once
    ASSERT_EQ(feature_.RunningID(), 7) << Error();
    ASSERT_EQ(Connects(), 1u);

    clock_.Advance(c.age);
    clock_.SetWall(c.wall_set);
    handshake_ = c.answered ? clock_.Mono() - *c.answered : base::MonoTime{};
    control_.Script(std::string(kConnect), 200, TunnelConfig());
    Maintain();
    EXPECT_EQ(Connects(), c.rebuilt ? 2u : 1u);
    EXPECT_EQ(Logged("public server: no handshake for 3m0s; reconnecting"), c.rebuilt);
    EXPECT_EQ(feature_.RunningID(), 7) << Error();
  }
}

// The connect request goes out without the feature's lock: while the control server takes its
// time (its name does not resolve, the network drops it), the status view answers; and a
// tunnel switched off meanwhile is not built when the answer comes.
TEST_F(PublicServerHealth, TheConnectRequestHoldsNoLock) {
  auto gate = std::make_shared<std::mutex>();
  auto held = std::make_shared<std::atomic<int>>(0);
  control_.Server().Http().AddFilter([gate, held](const httpserve::HttpRequest& req) {
    if (req.path == kConnect) {
      ++*held;
      std::lock_guard wait(*gate);  // the test holds it while the request is to hang
    }
    return httpserve::FilterAction{};
  });
  for (const bool down_meanwhile : {false, true}) {
    SCOPED_TRACE(down_meanwhile ? "down meanwhile" : "view meanwhile");
    feature_.Down();
    std::unique_lock hang(*gate);
    const int before = held->load();
    control_.Script(std::string(kConnect), 200, TunnelConfig());
    auto connecting = std::async(std::launch::async, [this] { Maintain(); });
    for (int i = 0; i < 3000 && held->load() == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(held->load(), before) << "no connect request";
    auto other = std::async(std::launch::async, [&] {
      if (down_meanwhile) feature_.Down();
      return feature_.View(&host_.St()).has_value();
    });
    const bool answered = other.wait_for(20s) == std::future_status::ready;
    hang.unlock();
    ASSERT_TRUE(answered) << "the feature's lock was held across the request";
    EXPECT_TRUE(other.get());
    connecting.get();
    EXPECT_EQ(feature_.RunningID(), down_meanwhile ? 0 : 7) << Error();
  }
}

// A failed attempt waits 60 s before the health check tries again; success clears the error.
TEST_F(PublicServerHealth, RetriesAMinuteAfterAFailure) {
  control_.Script(std::string(kConnect), 503, R"({"error":"no capacity in Berlin"})");
  Maintain();
  EXPECT_EQ(feature_.RunningID(), 0);
  EXPECT_EQ(Error(), "no capacity in Berlin");
  EXPECT_TRUE(
      Logged("public server: control: POST /api/v1/exits/connect: 503 no capacity in Berlin"))
      << ::testing::PrintToString(lines_);

  control_.Script(std::string(kConnect), 200, TunnelConfig());
  clock_.Advance(59s);
  Maintain();
  EXPECT_EQ(Connects(), 1u) << "tried again before the pause ended";

  clock_.Advance(1s);
  Maintain();
  EXPECT_EQ(Connects(), 2u);
  EXPECT_EQ(feature_.RunningID(), 7) << Error();
  EXPECT_EQ(Error(), "");
}

// The health clock's checks act only while the network is up: before Up, and after Down, they
// build no tunnel however long the clock runs.
TEST_F(PublicServerHealth, TheClockActsOnlyWhileTheNetworkIsUp) {
  feature_.Start(base::Context::Background());
  ASSERT_TRUE(clock_.AwaitArmed(kHealthPeriod, 1));
  const auto one_check = [&] { ASSERT_TRUE(clock_.Round(kHealthPeriod)); };
  one_check();
  EXPECT_EQ(Connects(), 0u) << "built before the network was up";

  control_.Script(std::string(kConnect), 200, TunnelConfig());
  ASSERT_TRUE(feature_.Up(base::Context::Background()));
  ASSERT_EQ(feature_.RunningID(), 7) << Error();
  feature_.Down();
  for (int i = 0; i < 3; ++i) one_check();
  EXPECT_EQ(Connects(), 1u) << "built again after Down";
  EXPECT_EQ(feature_.RunningID(), 0);
}

// A control server that gives no reply is named in this system's words, not the transfer's.
TEST(PublicServerWords, AControlServerThatGivesNoReplyIsToldInWords) {
  const base::testing::RefusingLoopbackPort refusing;
  base::FakeClock clock;
  Config cfg;
  cfg.clock = &clock;
  ApplyUserspace(cfg);
  ChosenHost host(fmt::format("http://127.0.0.1:{}", refusing.Port()));
  PublicServerFeature feature(FeatureEnv{.host = host, .config = cfg});
  ASSERT_FALSE(feature.Up(base::Context::Background()));
  const auto view = feature.View(&host.St());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->error,
            "the NEXLOR Tarn server could not be asked for the public server (the connection was "
            "refused); it is tried again in a minute");
  feature.Stop();
}

// A switch-off that comes between a sync and its health check: the check sees the choice as it
// is now and builds nothing.
TEST_F(PublicServerHealth, BuildsNothingOnceSwitchedOff) {
  control_.Script(std::string(kConnect), 200, TunnelConfig());
  Maintain();
  ASSERT_EQ(feature_.RunningID(), 7) << Error();
  ASSERT_TRUE(feature_.SetExit(base::Context::Background(), {}));
  ASSERT_EQ(feature_.RunningID(), 0);

  control_.Script(std::string(kConnect), 200, TunnelConfig());
  Maintain();
  EXPECT_EQ(feature_.RunningID(), 0);
  EXPECT_EQ(Connects(), 1u);
}

}  // namespace
}  // namespace tarn::client
