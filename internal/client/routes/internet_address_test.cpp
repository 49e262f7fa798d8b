/*
 * Checks the lookup against a local control server whose echo route can be scripted, first as a
 * single request and then through whole refreshes. The refreshes run in real background tasks but
 * pause on a fake clock, so the tests advance that clock through the pauses and poll for the
 * outcome.
 */
#include "internal/client/routes/internet_address.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "internal/client/control_fixture.h"
#include "internal/client/feature_testing.h"
#include "internal/client/test_support.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::ControlFixture;
using testing::Eventually;

// The feature needs nothing of the daemon.
using NoHost = testing::BareHost;

TEST(LookupIP, AnswersOfTheEchoService) {
  ControlFixture control;
  const control::HttpClient http({.timeout = 5s});
  const std::string url = control.URL() + "/ip";
  struct Case {
    int status;
    std::string body;
    std::string want;  // the address, or the error's text
  };
  const Case cases[] = {
      {0, "", "127.0.0.1"},  // the echo route itself
      {200, "  2001:0db8:0:0::1 \n", "2001:db8::1"},
      {200, "not an address", url + " answered 200 OK"},
      {503, "127.0.0.1", url + " answered 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    // Status 0 leaves the route unscripted, so it answers with the caller's own loopback address.
    if (c.status != 0) control.Script("/ip", c.status, c.body);
    auto got = LookupIP(base::Context::Background(), http, url);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.body;
  }
}

class InternetAddressTest : public ::testing::Test {
 protected:
  InternetAddressTest() {
    // The feature was built before this body runs; it keeps a reference to the config, so it sees
    // these values.
    cfg_.clock = &clock_;
    cfg_.ip_echo = control_.URL() + "/ip";
    cfg_.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    feature_.Start(ctx_);
  }
  ~InternetAddressTest() override {
    // Cancelled before Stop, which joins the refreshes: one still pausing on the fake clock would
    // otherwise never wake. The join also has to come before the log's lock and lines are
    // destroyed, as they go before the feature does.
    cancel_();
    feature_.Stop();
  }

  // Runs the pauses between tries as they come, until the refresh has looked `tries` times.
  void RunTries(int tries) {
    const base::Duration pauses[] = {5s, 10s, 20s, 40s};
    for (int i = 1; i < tries; ++i) {
      // The refresh must already be sleeping when the clock moves, or the advance would pass
      // before its pause began. Five tries need four advances.
      ASSERT_TRUE(clock_.AwaitPending(1)) << "no pause before try " << i + 1;
      clock_.Advance(pauses[i - 1]);
    }
  }
  bool Looked(base::Time after) { return feature_.Internet().at > after; }

  ControlFixture control_;
  base::FakeClock clock_;
  Config cfg_;
  NoHost host_;
  std::pair<base::Context, base::CancelFn> ctx_pair_ = base::WithCancel(base::Context::Background());
  base::Context& ctx_ = ctx_pair_.first;
  base::CancelFn& cancel_ = ctx_pair_.second;
  InternetAddressFeature feature_{FeatureEnv{.host = host_, .config = cfg_}};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(InternetAddressTest, FiveFailedAnswersEmptyTheAddress) {
  feature_.Refresh();
  ASSERT_TRUE(Eventually([&] { return !feature_.Internet().ip.empty(); }));
  EXPECT_EQ(feature_.Internet().ip, "127.0.0.1");
  const base::Time first = feature_.Internet().at;
  EXPECT_EQ(first, clock_.Now());

  clock_.Advance(1s);
  // One bad answer for each try, so none reaches the route's normal reply. The refresh ends 76 s
  // after the first lookup: 1 s here and 75 s of pauses.
  control_.Script("/ip", 200, "garbage", 5);
  feature_.Refresh();
  RunTries(5);
  // The failure is logged before its time is stored, so once the new time shows, the line is there
  // to read.
  ASSERT_TRUE(Eventually([&] { return Looked(first); }));
  EXPECT_EQ(feature_.Internet().ip, "");
  std::lock_guard lock(mu_);
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back(), "internet address: " + cfg_.ip_echo + " answered 200 OK");
}

TEST_F(InternetAddressTest, FourFailuresThenAnAnswerKeepTheAddress) {
  // Four failures use up the script, and the fifth try gets the route's own answer. The address
  // starts empty, so a filled one proves that this try succeeded.
  control_.Script("/ip", 502, "", 4);
  feature_.Refresh();
  RunTries(5);
  ASSERT_TRUE(Eventually([&] { return !feature_.Internet().ip.empty(); }));
  EXPECT_EQ(feature_.Internet().ip, "127.0.0.1");
  std::lock_guard lock(mu_);
  // Single failed tries are not logged, just a refresh whose tries have all failed.
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace tarn::client
