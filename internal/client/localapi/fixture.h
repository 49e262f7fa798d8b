// Test-only: a real daemon with this build's features and its local API on a free loopback
// port, logging in to our control server in-process (one account, ann@example.com).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/temp_dir_test.h"
#include "internal/client/control_fixture.h"
#include "internal/client/daemon_testing.h"
#include "internal/client/test_support.h"

namespace tarn::client::testing {

inline const std::vector<std::string> kJSON = {"Host: 127.0.0.1",
                                               "Content-Type: application/json"};

class LocalAPIFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(control_.URL().empty()); }
  void TearDown() override {
    if (daemon_) daemon_->Stop();
  }

  Config MakeConfig() {
    Config cfg;
    cfg.state_dir = dir_.String();
    cfg.log = log_->Fn();
    cfg.local_api = "127.0.0.1:0";
    cfg.default_server_url = control_.URL();
    UserspaceMesh(cfg);
    return cfg;
  }

  // Starts a daemon with the features of this build; its local API's address.
  std::string Start(std::optional<State> st = std::nullopt) {
    daemon_ = Daemon::New(std::move(st), MakeConfig());
    (void)daemon_->Start(base::Context::Background());
    addr_ = DaemonTestAccess::LocalAPIAddress(*daemon_);
    EXPECT_FALSE(addr_.empty());
    return addr_;
  }

  ControlFixture control_;
  base::TempDir dir_;
  std::shared_ptr<LogRecorder> log_ = LogRecorder::Make();
  std::shared_ptr<Daemon> daemon_;
  std::string addr_;
};

}  // namespace tarn::client::testing
