/*
 * Checks that the next start undoes the routes and DNS servers a killed run left, for both
 * features that keep a record, and that a damaged record is dropped. A killed run is imitated by
 * calling Note without Clear. The netsh double stores command lines in place of running them, so
 * the machine's own settings are not touched and the exact commands can be compared.
 */
#include "internal/client/routes/applied_routes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/temp_dir_test.h"
#include "internal/client/feature_testing.h"
#include "internal/client/routes/public_server.h"
#include "internal/client/routes/via.h"
#include "internal/client/test_support.h"

namespace tarn::client {
namespace {

// Records each netsh command as one line.
class RecordingNetsh : public netcfg::Netsh {
 public:
  netcfg::NetshResult Run(const base::Context&, const std::vector<std::string>& args) override {
    lines.push_back(fmt::format("{}", fmt::join(args, " ")));
    return {};
  }
  std::vector<std::string> lines;
};

// The gateway here shows up as "nexthop" in the expected command; the second noted route has no
// gateway, and its command has no "nexthop".
const netcfg::Route kPhysical{.if_index = 2, .gateway = net::Addr::V4({198, 18, 1, 1})};

// What a run of each feature left when it was killed is taken away by the next run's start,
// and only once.
TEST(AppliedRoutes, TheNextStartTakesAwayWhatAKilledRunLeft) {
  using MakeFn = std::function<std::unique_ptr<Feature>(const FeatureEnv&)>;
  const struct {
    std::string_view file;
    std::string_view area;
    MakeFn make;
  } features[] = {
      {kViaRoutesFile, "use network",
       [](const FeatureEnv& env) { return std::make_unique<ViaFeature>(env); }},
      {kPublicServerRoutesFile, "public server",
       [](const FeatureEnv& env) { return std::make_unique<PublicServerFeature>(env); }},
  };
  for (const auto& f : features) {
    SCOPED_TRACE(f.area);
    base::TempDir dir;
    auto log = testing::LogRecorder::Make();
    Config cfg{.state_dir = dir.String(), .log = log->Fn()};
    // The temporary AppliedRoutes is gone after this statement, so only the file carries the
    // routes over to the feature made below.
    AppliedRoutes(cfg, f.file, f.area)
        .Note("tun7", {{.addr = net::Addr::V4({198, 18, 5, 2}), .via = kPhysical},
                       {.addr = net::Addr::V4({198, 18, 0, 1}), .via = {.if_index = 3}}});
    // Without this check, the later one that the file is gone would also pass if it had never been
    // written.
    ASSERT_TRUE(testing::Exists(dir / f.file));

    testing::BareHost host;
    RecordingNetsh netsh;
    auto feature = f.make({.host = host, .config = cfg, .netsh = &netsh});
    feature->Start(base::Context::Background());
    // The whole list is compared, so order counts: routes in the order they were noted, then the
    // DNS servers of tun7.
    EXPECT_EQ(netsh.lines,
              (std::vector<std::string>{
                  "interface ipv4 delete route 198.18.5.2/32 interface=2 nexthop=198.18.1.1 "
                  "store=active",
                  "interface ipv4 delete route 198.18.0.1/32 interface=3 store=active",
                  "interface ipv4 set dnsservers name=tun7 source=static address=none "
                  "register=none validate=no"}));
    EXPECT_EQ(log->Count(fmt::format(
                  "{}: took away the routes and DNS servers an earlier run left", f.area)),
              1u);
    EXPECT_FALSE(testing::Exists(dir / f.file));
    feature->Stop();

    // Emptied so that what the second start runs can be told from the first. With the record gone
    // it must run no command at all.
    netsh.lines.clear();
    auto next = f.make({.host = host, .config = cfg, .netsh = &netsh});
    next->Start(base::Context::Background());
    EXPECT_TRUE(netsh.lines.empty());
    next->Stop();
  }
}

// A record that no longer reads is not acted on, and goes.
TEST(AppliedRoutes, AnUnreadableRecordIsDropped) {
  base::TempDir dir;
  auto log = testing::LogRecorder::Make();
  const Config cfg{.state_dir = dir.String(), .log = log->Fn()};
  // The JSON breaks off inside the array, so decoding fails before any route can be read from it.
  testing::WriteText(dir / kViaRoutesFile, "{\"routes\": [");
  RecordingNetsh netsh;
  AppliedRoutes(cfg, kViaRoutesFile, "use network")
      .RemoveLeftovers(base::Context::Background(), netsh);
  EXPECT_TRUE(netsh.lines.empty());
  EXPECT_EQ(log->Count("use network: routes left by an earlier run: "), 1u);
  EXPECT_FALSE(testing::Exists(dir / kViaRoutesFile));
}

}  // namespace
}  // namespace tarn::client
