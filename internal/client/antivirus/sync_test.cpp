// Antivirus care inside a running daemon that syncs with our control server in-process: the
// account's command arrives in a map response and runs a scan, and what the scan found reaches
// the view and, with the next sync, the control server.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/client/antivirus/care.h"
#include "internal/client/antivirus/testing.h"
#include "internal/client/control_fixture.h"
#include "internal/client/daemon_testing.h"
#include "internal/client/register.h"
#include "tools/control/test_api.h"
#include "tools/control/testing.h"

namespace tarn::client {
namespace {

namespace cs = controlserver;

// An empty body for calls that send no fields, since Call takes a record.
struct NoBody {
  template <class S, class V>
  static void JsonFields(S&, V&) {}
};

// Runs a signed-in daemon against an in-process control server. The test reads the PC's side
// straight from care_ and the server's side through Heard, which finds this PC by the node id that
// Login gave.
class AntivirusSync : public testing::DaemonTest {
 protected:
  // A daemon of a PC signed in to the account, whose antivirus care is the real one.
  std::shared_ptr<Daemon> StartDaemon() {
    Config cfg = MakeConfig();
    cfg.server_url = control_.URL();
    cfg.email = testing::kEmail;
    cfg.password = testing::kPassword;
    auto st = Login(ctx_, cfg);
    EXPECT_TRUE(st) << st.error().Text();
    // A failed login leaves id 0 and no state; EXPECT_TRUE records the failure but lets the
    // function go on, as it must return a daemon.
    node_id_ = st ? st->node_id : 0;
    FeatureFactory recorded = rec_.Factory();
    auto d = Daemon::New(st ? std::optional<State>(*st) : std::nullopt, MakeConfig(),
                         {.features = [this, recorded](const FeatureEnv& env) {
                           // The recorded factory supplies the features, then only antivirus is
                           // replaced. care_ is filled when the daemon calls this factory, so it
                           // is null until then, and it shares ownership with the feature set.
                           Features f = recorded(env);
                           care_ = std::make_shared<AntivirusCare>(env);
                           f.antivirus = care_;
                           return f;
                         }});
    EXPECT_TRUE(d->Start(ctx_));
    return d;
  }

  // What the control server last heard from this PC.
  cs::TestNodeView Heard() {
    const auto reply = cs::testing::Call(control_.Server(), "GET", "/test/nodes", NoBody{});
    auto nodes = base::json::Decode<cs::TestNodes>(reply.body);
    // A reply that does not decode counts as an empty list, so the caller gets a default view and
    // can poll again.
    for (const cs::TestNodeView& n : nodes ? nodes->nodes : std::vector<cs::TestNodeView>{}) {
      if (n.node.id == node_id_) return n;
    }
    return {};
  }

  const base::Context ctx_ = base::Context::Background();
  testing::ControlFixture control_;
  // Its constructor sets the state variable before any daemon starts. Members are destroyed in
  // reverse order, so care_ lets go of its object before the variable is unset.
  testing::StandIn standin_{dir_ / "defender"};
  std::shared_ptr<AntivirusCare> care_;
  uint32_t node_id_ = 0;
};

TEST_F(AntivirusSync, AccountCommandScansAndTheServerLearnsWhatItFound) {
  // Definitions one hour old and a quick scan a day old leave automatic care nothing to do, so the
  // one scan counted at the end is the account's.
  testing::Defender defender = testing::Healthy(base::RealClock().Now());
  const std::string folder = standin_.Folder("downloads", true);
  // A quick scan walks only these roots, so the infected folder has to be listed before the state
  // is written.
  defender.quick_roots = {folder};
  standin_.Write(defender);
  auto d = StartDaemon();
  ASSERT_NE(care_, nullptr);

  // Needs node_id_, so the daemon must have been started first.
  const auto asked = cs::testing::Call(control_.Server(), "POST", "/test/av-command",
                                       cs::TestAVCommand{.node_id = node_id_, .kind = "quick"});
  ASSERT_EQ(asked.code, 200) << asked.body;
  const int64_t id = base::json::Decode<cs::TestCreated>(asked.body)->id;
  d->WakeSync();
  // Waits for the detection in the report and for the finished action together, because the checks
  // below read both.
  ASSERT_TRUE(testing::Eventually([&] {
    const auto report = care_->Report();
    return report != nullptr && report->active == 1 && care_->View().last.has_value();
  }));
  const AVView view = care_->View();
  EXPECT_EQ(view.last->kind, "quick");
  EXPECT_EQ(view.last->by, "account");
  ASSERT_TRUE(view.report.has_value());
  EXPECT_EQ(view.report->level, "risk");
  ASSERT_EQ(view.report->threats.size(), 1u);
  EXPECT_EQ(view.report->threats[0].file, testing::StandIn::Infected(folder));

  cs::TestNodeView heard;
  // Wakes the sync on each poll, since an earlier sync may have gone out before the result was
  // ready. Both the handled command's id and the report must have arrived.
  ASSERT_TRUE(testing::Eventually([&] {
    d->WakeSync();
    heard = Heard();
    return heard.av_done == id && heard.antivirus && heard.antivirus->active == 1;
  })) << "the control server heard av_done " << heard.av_done;
  EXPECT_EQ(heard.antivirus->level, "risk");
  ASSERT_EQ(heard.antivirus->threats.size(), 1u);
  EXPECT_EQ(heard.antivirus->threats[0].file, testing::StandIn::Infected(folder));
  EXPECT_EQ(heard.antivirus->threats[0].name, testing::kTestVirusName);
  // Checked after the repeated syncs, so a command run again by a later sync would raise the count
  // above 1.
  EXPECT_EQ(standin_.Runs("scan"), 1u) << "the command ran more than once";
  d->Stop();
}

}  // namespace
}  // namespace tarn::client
