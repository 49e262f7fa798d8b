// The update routes of the local API against a real daemon, with an update feed of the test's
// own and an installer that records how it was started.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/base/json.h"
#include "internal/base/temp_dir_test.h"
#include "internal/client/localapi/fixture.h"
#include "internal/client/localapi/testing.h"
#include "internal/client/updates/testing.h"
#include "internal/platform/registry.h"
#include "internal/version/version.h"

namespace tarn::client {
namespace {

using testing::Eventually;
using testing::kJSON;

class UpdateRoutes : public testing::LocalAPIFixture {
 protected:
  // A daemon whose updates come from the test's feed; `installed` makes it a copy that the
  // installer put in place (the registry names the test program's folder).
  void StartWithFeed(bool installed) {
    if (installed) {
      const platform::Registry reg(registry_ / "registry.json");
      ASSERT_TRUE(
          reg.WriteString(platform::kTarnKey, "InstallDir",
                          std::filesystem::canonical("/proc/self/exe").parent_path().string()));
    }
    setenv(std::string(platform::kRegistryPathVariable).c_str(),
           (registry_ / "registry.json").c_str(), 1);
    Config cfg = MakeConfig();
    cfg.update_url = feed_.URL() + "/download/latest.json";
    daemon_ = Daemon::New(std::nullopt, std::move(cfg));
    (void)daemon_->Start(base::Context::Background());
    addr_ = DaemonTestAccess::LocalAPIAddress(*daemon_);
    ASSERT_FALSE(addr_.empty());
  }

  std::optional<testing::Response> Send(std::string_view method, std::string_view target,
                                        std::string_view body = {}) {
    return testing::Fetch(addr_, method, target, kJSON, body);
  }
  static boost::json::value JSONOf(const testing::Response& r) {
    auto v = base::json::Parse(r.body());
    EXPECT_TRUE(v) << r.body();
    return v ? *v : boost::json::value();
  }

  testing::FeedServer feed_;
  base::TempDir registry_;
  const std::string record_ = registry_ / "installer-starts.txt";
};

TEST_F(UpdateRoutes, ViewCheckAndAutomaticSwitch) {
  StartWithFeed(false);
  feed_.Publish("9.0.0", "NexlorTarn-Setup.exe", testing::RecordingInstaller(record_));

  auto before = Send("GET", "/update");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->result_int(), 200);
  EXPECT_EQ(JSONOf(*before).at("current"), ProgramVersion().c_str());
  EXPECT_EQ(JSONOf(*before).at("checked_at"), "0001-01-01T00:00:00Z");

  auto checked = Send("POST", "/update/check");
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->result_int(), 200) << checked->body();
  EXPECT_EQ(JSONOf(*checked).at("latest"), "9.0.0");
  EXPECT_EQ(JSONOf(*checked).at("available"), true);
  // Not put in place by the installer: it cannot replace itself.
  EXPECT_EQ(JSONOf(*checked).at("supported"), false);

  // A failed check answers 502 with its text and the view it left.
  feed_.Fault(controlserver::TestFault{.path = "/download/latest.json", .status = 503});
  auto failed = Send("POST", "/update/check");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result_int(), 502);
  const auto body = JSONOf(*failed);
  EXPECT_EQ(body.at("error"), "the update service answered 503");
  EXPECT_EQ(body.at("update").at("error"), "the update service answered 503");
  EXPECT_EQ(body.at("update").at("latest"), "9.0.0");

  // The switch needs a State.
  auto refused = Send("POST", "/update/auto", R"({"auto": true})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 409);
  EXPECT_EQ(JSONOf(*refused).at("error").as_string(), ErrNotLoggedIn.text);
  auto login =
      Send("POST", "/login", R"({"email": "ann@example.com", "password": "correct horse"})");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->result_int(), 200) << login->body();
  auto on = Send("POST", "/update/auto", R"({"auto": true})");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->result_int(), 200) << on->body();
  EXPECT_EQ(JSONOf(*on).at("auto"), true);
  auto status = Send("GET", "/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(JSONOf(*status).at("update").at("auto"), true);
  EXPECT_EQ(JSONOf(*status).at("update").at("latest"), "9.0.0");
  auto bad = Send("POST", "/update/auto", R"({"auto": "yes"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->result_int(), 400);
}

TEST_F(UpdateRoutes, InstallStartsTheInstallerInTheBackground) {
  StartWithFeed(true);
  // The feed names where the package is (the control server is another server here).
  control::UpdateFile file =
      feed_.Publish("9.0.0", "NexlorTarn-Setup.exe", testing::RecordingInstaller(record_));
  file.url = feed_.URL() + "/download/NexlorTarn-Setup.exe";
  feed_.PublishFeed({.version = "9.0.0", .linux = file});
  // Without a check nothing is known to install: the refusal is the answer.
  auto early = Send("POST", "/update/install");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->result_int(), 409);
  EXPECT_EQ(JSONOf(*early).at("error"), "no update is available; check for updates first");

  ASSERT_EQ(Send("POST", "/update/check")->result_int(), 200);
  auto install = Send("POST", "/update/install");
  ASSERT_TRUE(install);
  EXPECT_EQ(install->result_int(), 200);
  ASSERT_TRUE(Eventually([&] { return testing::ReadText(record_) == "1\n/S\n"; }))
      << ::testing::PrintToString(log_->Lines());
  EXPECT_EQ(JSONOf(*Send("GET", "/update")).at("installing"), true);
  auto second = Send("POST", "/update/install");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->result_int(), 409);
  EXPECT_EQ(JSONOf(*second).at("error"), "an update is already in progress");
}

TEST_F(UpdateRoutes, StacksArePlainText) {
  StartWithFeed(false);
  auto stacks = Send("GET", "/debug/stacks");
  ASSERT_TRUE(stacks);
  EXPECT_EQ(stacks->result_int(), 200);
  EXPECT_EQ(testing::HeaderOf(*stacks, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(stacks->body().find("\nthread "), std::string::npos);
  EXPECT_NE(stacks->body().find("\"update-loop\""), std::string::npos) << stacks->body();
}

}  // namespace
}  // namespace tarn::client
