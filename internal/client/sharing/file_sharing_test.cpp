/*
 * Checks the exact netsh commands the feature issues and their order, with a recorder in place of
 * the system's netsh. Each step calls the feature and then Take, which hands over the commands
 * recorded so far and empties the record, so an expectation covers only the calls since the
 * previous Take. StateHost supplies the saved State, and the tests change it through the feature
 * or by logging out.
 */
#include "internal/client/sharing/file_sharing.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/client/feature_testing.h"
#include "internal/client/test_support.h"

namespace tarn::client {
namespace {

// Records each netsh command as one line; the add fails while `refuse_add` is set, as netsh
// does for a rule it cannot take.
class RecordingNetsh : public netcfg::Netsh {
 public:
  netcfg::NetshResult Run(const base::Context&, const std::vector<std::string>& args) override {
    // Start applies the rule from its own task, so the record needs a lock.
    std::lock_guard lock(mu_);
    // The " | " separator keeps argument borders visible: the rule's name holds spaces but must be
    // one argument.
    lines_.push_back(fmt::format("{}", fmt::join(args, " | ")));
    // The third argument is the verb, so the delete before a refused add still succeeds.
    if (refuse_add && args.size() > 2 && args[2] == "add") {
      // The spaces and line end around the text check that the feature trims netsh's output.
      return {.error = base::Error("exit status 1"), .output = "  The rule is refused.\r\n"};
    }
    return {};
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  bool refuse_add = false;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const std::string kDelete =
    "advfirewall | firewall | delete | rule | name=Nexlor Tarn file sharing";
// `remotes` is compared as text, so it must be comma-separated and in the feature's sorted order.
std::string Add(std::string_view remotes) {
  return fmt::format(
      "advfirewall | firewall | add | rule | name=Nexlor Tarn file sharing | dir=in | "
      "action=allow | protocol=TCP | localport=445 | localip=100.64.0.0/10 | remoteip={} | "
      "enable=yes | profile=any",
      remotes);
}

std::vector<control::Node> Peers(std::initializer_list<std::string_view> ips) {
  std::vector<control::Node> out;
  for (std::string_view ip : ips) out.push_back({.ip = std::string(ip)});
  return out;
}

class FileSharingTest : public ::testing::Test {
 protected:
  // This runs after feature_ is built, which works because the feature holds cfg_ by reference and
  // reads the log function later.
  FileSharingTest() { cfg_.log = log_->Fn(); }

  // The peers are listed out of order on purpose: the rule must name .3 before .9.
  testing::StateHost host_{State{.node_ip = "100.64.0.1", .peers = Peers({"100.64.0.9", "100.64.0.3"})}};
  Config cfg_;
  std::shared_ptr<testing::LogRecorder> log_ = std::make_shared<testing::LogRecorder>();
  std::shared_ptr<RecordingNetsh> netsh_ = std::make_shared<RecordingNetsh>();
  // Declared last, so it is destroyed before the host and config it refers to.
  FileSharingFeature feature_{FeatureEnv{host_, cfg_}, netsh_};
};

TEST_F(FileSharingTest, TheRuleAdmitsTheCurrentPeersOnlyAndFollowsThem) {
  ASSERT_TRUE(feature_.SetFileShare(true));
  EXPECT_TRUE(host_.CurrentState()->file_share_on);
  // No PeersChanged has come yet, so these addresses are from the State.
  EXPECT_EQ(netsh_->Take(), (std::vector<std::string>{kDelete, Add("100.64.0.3,100.64.0.9")}));
  // On again: still one rule (delete first).
  ASSERT_TRUE(feature_.SetFileShare(true));
  EXPECT_EQ(netsh_->Take(), (std::vector<std::string>{kDelete, Add("100.64.0.3,100.64.0.9")}));

  // The map changes: a peer leaves, an address outside the mesh is never admitted.
  feature_.PeersChanged(Peers({"100.64.0.9", "192.168.1.4", "not an address"}));
  EXPECT_EQ(netsh_->Take(), (std::vector<std::string>{kDelete, Add("100.64.0.9")}));
  feature_.PeersChanged(Peers({"100.64.0.9"}));
  // The same single address is already in applied_, so netsh is not run.
  EXPECT_TRUE(netsh_->Take().empty());
  // No peer left: no rule at all, rather than one that admits any address.
  feature_.PeersChanged({});
  EXPECT_EQ(netsh_->Take(), std::vector<std::string>{kDelete});
  feature_.PeersChanged(Peers({"100.64.0.7"}));
  // The switch stayed on while there were no peers, so the first new peer brings the rule back.
  EXPECT_EQ(netsh_->Take(), (std::vector<std::string>{kDelete, Add("100.64.0.7")}));

  // The service stops: the rule goes.
  feature_.Stop();
  EXPECT_EQ(netsh_->Take(), std::vector<std::string>{kDelete});

  ASSERT_TRUE(feature_.SetFileShare(false));
  // Switching off runs the delete even though Stop has already removed the rule.
  EXPECT_EQ(netsh_->Take(), std::vector<std::string>{kDelete});
  feature_.PeersChanged(Peers({"100.64.0.8"}));
  EXPECT_TRUE(netsh_->Take().empty());
  EXPECT_FALSE(host_.CurrentState()->file_share_on);
}

TEST_F(FileSharingTest, AFailedAddIsShownUntilTheNextApplicationSucceeds) {
  netsh_->refuse_add = true;
  auto r = feature_.SetFileShare(true);
  ASSERT_FALSE(r);
  // The first three arguments, the error and the trimmed output, joined by colons.
  const std::string text = "netsh advfirewall firewall add: exit status 1: The rule is refused.";
  EXPECT_EQ(r.error().Text(), text);
  State st = *host_.CurrentState();
  EXPECT_TRUE(st.file_share_on);  // saved before the rule was touched
  FileShareStatus view = feature_.View(&st);
  EXPECT_TRUE(view.supported);
  EXPECT_TRUE(view.enabled);
  EXPECT_EQ(view.error, text);
  EXPECT_EQ(log_->Count("shared folders: " + text), 1u);

  netsh_->refuse_add = false;
  // Apply alone retries the rule without saving the switch again.
  ASSERT_TRUE(feature_.Apply(true));
  EXPECT_EQ(feature_.View(&st).error, "");
}

TEST_F(FileSharingTest, StartAppliesTheSavedSwitchAndWithoutAStateNothingChanges) {
  // A start with the switch off removes a rule left behind.
  feature_.Start(base::Context::Background());
  // Stop waits for the start task, so its command is recorded before Take. The single delete is
  // that task's; with no rule applied, Stop adds none.
  feature_.Stop();
  EXPECT_EQ(netsh_->Take(), std::vector<std::string>{kDelete});

  host_.LogOut();
  // The save fails first, so Apply is not reached and no command runs.
  EXPECT_EQ(feature_.SetFileShare(true).error().Text(), testing::kNotLoggedIn);
  EXPECT_TRUE(netsh_->Take().empty());
  const FileShareStatus view = feature_.View(nullptr);
  EXPECT_TRUE(view.supported);
  EXPECT_FALSE(view.enabled);
}

TEST(FileSharingUserspace, TheSwitchIsSavedAndNoCommandRuns) {
  testing::StateHost host{State{.peers = Peers({"100.64.0.3"})}};
  Config cfg;
  // With a null netsh, the calls below must return before using it.
  FileSharingFeature feature{FeatureEnv{host, cfg}, nullptr};
  ASSERT_TRUE(feature.SetFileShare(true));
  const State st = *host.CurrentState();
  EXPECT_TRUE(st.file_share_on);
  EXPECT_EQ(feature.View(&st).error, "");
  feature.PeersChanged(Peers({"100.64.0.4"}));
  feature.Stop();
}

}  // namespace
}  // namespace tarn::client
