// Antivirus care on a fake clock, against the PowerShell stand-in (whose scans run for real)
// and a host that says whether the PC is signed in.
#include "internal/client/antivirus/care.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/temp_dir_test.h"
#include "internal/client/antivirus/testing.h"
#include "internal/client/feature_testing.h"
#include "internal/client/test_support.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::Defender;
using testing::Eventually;
using testing::Healthy;

// The daemon as antivirus care uses it: a State with a node token while signed in.
class SignedInHost : public testing::BareHost {
 public:
  // Atomic, because the tests change it while the feature may read it from a task.
  std::atomic<bool> signed_in = true;

  std::optional<State> CurrentState() override {
    if (!signed_in) return std::nullopt;
    State st;
    st.node_token = "node-token";
    return st;
  }
};

const std::string kTamperText =
    "Windows kept real-time protection off; Tamper Protection lets only Windows Security "
    "change it: open Windows Security > Virus & threat protection > Manage settings";
const std::string kDeadline = "context deadline exceeded";

class AntivirusCareTest : public ::testing::Test {
 protected:
  AntivirusCareTest() : clock_(std::chrono::floor<std::chrono::seconds>(base::Time::clock::now())) {
    // A folder of its own below the temporary one; it outlives Restart, so settings written by one
    // object are read by the next.
    cfg_.state_dir = dir_ / "state";
    std::filesystem::create_directories(cfg_.state_dir);
    cfg_.log = log_->Fn();
    cfg_.clock = &clock_;
  }

  AntivirusCare& Care(AVEngineFactory engine = {}) {
    // Created at the first call; the engine argument of later calls is ignored.
    if (!care_) care_ = std::make_unique<AntivirusCare>(FeatureEnv{host_, cfg_}, std::move(engine));
    return *care_;
  }
  void Restart() {
    // The old object is destroyed, and so stopped, before the new one reads the settings. Its
    // reports and the times of its automatic tries are gone.
    care_.reset();
    Care();
  }
  base::Time Now() { return clock_.Now(); }
  // Waits until no reading or action runs and the task waits for its next reading.
  void Settle() { ASSERT_TRUE(Eventually([&] { return care_->Quiet(); })); }
  control::AVReport Report() {
    // Taken from Beat, so the running action is filled in, which the stored report lacks.
    auto report = care_->Beat().report;
    EXPECT_TRUE(report.has_value()) << "no report yet";
    return report.value_or(control::AVReport{});
  }
  std::string Settings() { return testing::ReadText(cfg_.state_dir + "/antivirus.json"); }

  const base::Context ctx_ = base::Context::Background();
  base::TempDir dir_;
  testing::StandIn standin_{dir_.String()};
  std::shared_ptr<testing::LogRecorder> log_ = testing::LogRecorder::Make();
  base::FakeClock clock_;
  Config cfg_;
  SignedInHost host_;
  // Declared last and so destroyed first: it refers to the host, the configuration and the clock
  // above.
  std::unique_ptr<AntivirusCare> care_;
};

TEST_F(AntivirusCareTest, ReadsTenSecondsAfterStartThenEveryTenMinutes) {
  standin_.Write(Healthy(Now()));
  const base::Time start = Now();
  Care().Start(ctx_);

  // A view before the first reading answers at once and starts one in the background.
  const AVView first = care_->View();
  EXPECT_TRUE(first.supported);
  EXPECT_EQ(first.engine, "Microsoft Defender");
  EXPECT_FALSE(first.report.has_value());
  EXPECT_TRUE(first.automatic);
  Settle();
  // This reading comes from the view; the task still waits for its first one.
  EXPECT_EQ(standin_.Runs("status"), 1u);
  EXPECT_EQ(Report().checked, start);
  EXPECT_EQ(Report().level, "protected");
  // A reading's freshness for the view is its age, which the wall clock set on does not change.
  clock_.SetWall(1h);
  (void)care_->View();
  Settle();
  EXPECT_EQ(standin_.Runs("status"), 1u) << "the wall clock made a fresh reading look stale";
  // Puts the wall clock back, so that the dates below can be compared with start.
  clock_.SetWall(-1h);

  const struct {
    base::Duration advance;
    // Readings counted so far, including the view's. The task reads at 10 s, 610 s and 1210 s, and
    // the steps at 9 s and 609 s show that it does not read early.
    size_t readings;
  } steps[] = {{9s, 1}, {1s, 2}, {599s, 2}, {1s, 3}, {600s, 4}};
  for (const auto& step : steps) {
    clock_.Advance(step.advance);
    Settle();
    EXPECT_EQ(standin_.Runs("status"), step.readings) << "at " << base::Duration(Now() - start) / 1s << " s";
  }
  EXPECT_EQ(Report().checked, start + 1210s);
  // Four readings found the same level, so it is logged once.
  EXPECT_EQ(log_->Count("antivirus: protected []"), 1u) << "a level is logged when it changes";
}

TEST_F(AntivirusCareTest, RealTimeSwitchedOffComesBackOnAtTheNextReading) {
  standin_.Write(Healthy(Now()));
  Care().Start(ctx_);
  Settle();
  clock_.Advance(10s);
  Settle();
  EXPECT_TRUE(Report().real_time);

  // Switched off behind the feature's back; the reading at 610 s notices it.
  Defender off = Healthy(Now());
  off.realtime = false;
  standin_.Write(off);
  clock_.Advance(600s);
  Settle();
  EXPECT_EQ(standin_.Runs("realtime"), 1u);
  // Already true again because the action is followed by a reading of its own, with no need to
  // wait another 600 s.
  EXPECT_TRUE(Report().real_time);
  EXPECT_EQ(Report().level, "protected");
  const AVView view = care_->View();
  ASSERT_TRUE(view.last.has_value());
  EXPECT_EQ(view.last->name, "Switching on real-time protection");
  EXPECT_EQ(view.last->by, "auto");
  EXPECT_EQ(view.last->error, "");
  EXPECT_EQ(log_->Count("antivirus: risk [Real-time protection is off.]"), 1u);
  EXPECT_EQ(log_->Count("antivirus: Switching on real-time protection (automatic)"), 1u);
  // Logged at the first reading and again after the repair, with the "risk" entry in between.
  EXPECT_EQ(log_->Count("antivirus: protected []"), 2u);
}

// Each kind of automatic care runs when its reading calls for it, and at most once per gap
// while the reading keeps calling for it.
TEST_F(AntivirusCareTest, CareTriesEachKindAtMostOncePerGap) {
  const struct Case {
    std::string name;
    std::function<void(Defender&, base::Time now)> spoil;
    std::string kind;
    std::string script;  // what the stand-in runs for it
    base::Duration gap;
    std::string error;
  } cases[] = {
      {"real-time protection kept off by Tamper Protection",
       [](Defender& d, base::Time) {
         d.realtime = false;
         d.tamper = true;
       },
       "realtime", "realtime", 1h, kTamperText},
      {"definitions 30 hours old", [](Defender& d, base::Time now) { d.sig_updated = now - 30h; },
       "update", "update", 6h, ""},
      {"definitions never updated", [](Defender& d, base::Time) { d.sig_updated = {}; },
       "update", "update", 6h, ""},
      {"last scan 8 days ago", [](Defender& d, base::Time now) { d.quick_scan = now - 8 * 24h; },
       "quick", "scan", 24h, ""},
      {"never scanned", [](Defender& d, base::Time) { d.quick_scan = {}; }, "quick", "scan", 24h,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object has no noted tries; without it, the second "update" case would be held back by
    // the first.
    Restart();
    const size_t before = standin_.Runs(c.script);
    auto check = [&] {
      // Written anew for each check with dates relative to the present, since the clock moves by
      // hours and other dates could otherwise become due.
      Defender d = Healthy(Now());
      c.spoil(d, Now());
      standin_.Write(d);
      // The task is not started in this test, so this call alone begins the readings with care.
      care_->Check(ctx_);
      Settle();
      return standin_.Runs(c.script) - before;
    };
    EXPECT_EQ(check(), 1u);
    const AVView view = care_->View();
    ASSERT_TRUE(view.last.has_value());
    EXPECT_EQ(view.last->kind, c.kind);
    EXPECT_EQ(view.last->by, "auto");
    EXPECT_EQ(view.last->error, c.error);

    // For a 6h gap the checks come at 5h59min and at 6h after the first try. The refused one in
    // between must not restart the gap.
    clock_.Advance(c.gap - 1min);
    EXPECT_EQ(check(), 1u) << "tried again before its gap";
    clock_.Advance(1min);
    EXPECT_EQ(check(), 2u) << "not tried again after its gap";
  }
}

TEST_F(AntivirusCareTest, NoCareWhereAnotherAntivirusProtectsOrCareIsOff) {
  const struct Case {
    std::string name;
    std::function<void(Defender&)> setup;
    bool auto_on;
    std::string level;
  } cases[] = {
      {"another antivirus",
       [](Defender& d) {
         d.mode = "Passive Mode";
         d.products = {{"Windows Defender", 0x60100}, {"Shield AV", 0x61100}};
       },
       true, "other"},
      {"automatic care off", [](Defender&) {}, false, "risk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    // Calls for all three kinds of care at once, so a count of zero cannot come from a reading
    // that needed none.
    Defender d = Healthy(Now());
    d.realtime = false;
    d.sig_updated = Now() - 30h;
    d.quick_scan = {};
    c.setup(d);
    standin_.Write(d);
    // Set in each case because the setting is stored and survives Restart. Without a started task
    // it causes no reading.
    ASSERT_TRUE(care_->SetAuto(c.auto_on));
    const AVView view = care_->Check(ctx_);
    Settle();
    ASSERT_TRUE(view.report.has_value());
    EXPECT_EQ(view.report->level, c.level);
    EXPECT_EQ(view.automatic, c.auto_on);
    // Checked after Settle, so an action started in the background would have been counted.
    EXPECT_EQ(standin_.Runs("realtime") + standin_.Runs("update") + standin_.Runs("scan"), 0u);
  }
}

TEST_F(AntivirusCareTest, SwitchingCareOnChecksAtOnce) {
  Defender d = Healthy(Now());
  d.realtime = false;
  standin_.Write(d);
  Care().Start(ctx_);
  // Switched off before the first reading, which would otherwise repair the protection by itself.
  ASSERT_TRUE(care_->SetAuto(false));
  EXPECT_EQ(Settings(), "{\n  \"auto_off\": true\n}\n");
  EXPECT_EQ(testing::ModeOf(cfg_.state_dir + "/antivirus.json"), 0600u);
  // The task must have set its timer before the clock moves, or the 10 s would pass unseen.
  Settle();
  clock_.Advance(10s);
  Settle();
  // The reading took place but led to no action, so care was held back and not the check.
  EXPECT_EQ(standin_.Runs("status"), 1u);
  EXPECT_EQ(standin_.Runs("realtime"), 0u);

  ASSERT_TRUE(care_->SetAuto(true));  // no time passes: the task reads at once
  Settle();
  EXPECT_EQ(standin_.Runs("realtime"), 1u);
  EXPECT_TRUE(Report().real_time);
  // With the default restored, the setting is left out of the file.
  EXPECT_EQ(Settings(), "{}\n");
}

TEST_F(AntivirusCareTest, OneActionAtATime) {
  Defender d = Healthy(Now());
  standin_.Write(d);
  Care().Check(ctx_);
  d.delay_ms = 60'000;  // the full scan takes long
  standin_.Write(d);
  ASSERT_TRUE(care_->Run("full", ""));
  // The scan must have begun with the long delay before the next write takes the delay away for
  // later calls.
  ASSERT_TRUE(Eventually([&] { return standin_.Runs("scan") == 1; }));
  d.delay_ms = 0;
  standin_.Write(d);

  // Refused while the first scan is still held by its delay.
  const auto second = care_->Run("quick", "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "Full scan is running; wait for it to finish");
  EXPECT_EQ(Report().running, "full");
  AVView view = care_->View();
  ASSERT_TRUE(view.running.has_value());
  EXPECT_EQ(view.running->name, "Full scan");
  EXPECT_EQ(view.running->by, "you");
  EXPECT_EQ(view.running->started, Now());
  EXPECT_EQ(view.report->running, "full");

  // The account asks for the scan that runs: done, without a second scan. Another kind
  // waits for a later sync.
  care_->Command(control::AVCommand{.id = 7, .kind = "full"});
  // The same kind is already running, so the command counts as done although StartAction refused
  // it.
  EXPECT_EQ(care_->Beat().done, 7);
  care_->Command(control::AVCommand{.id = 8, .kind = "quick"});
  // Still 7: number 8 asked for another kind and must stay open, or the account's scan would be
  // lost.
  EXPECT_EQ(care_->Beat().done, 7);

  clock_.Advance(24h);  // the full scan's time limit
  Settle();
  view = care_->View();
  EXPECT_FALSE(view.running.has_value());
  ASSERT_TRUE(view.last.has_value());
  EXPECT_EQ(view.last->kind, "full");
  // The scan did not finish; the 24h limit ended it, and the error says so.
  EXPECT_EQ(view.last->error, kDeadline);
  EXPECT_EQ(Report().running, "");

  // The same number as before now starts its scan, because nothing else is running.
  care_->Command(control::AVCommand{.id = 8, .kind = "quick"});
  Settle();
  EXPECT_EQ(standin_.Runs("scan"), 2u);
  EXPECT_EQ(care_->Beat().done, 8);
  EXPECT_EQ(care_->View().last->by, "account");
  EXPECT_EQ(Settings(), "{\n  \"done_cmd\": 8\n}\n");

  // One equal to the last number done and one below it; both must be ignored.
  for (int64_t id : {8, 5}) care_->Command(control::AVCommand{.id = id, .kind = "quick"});
  care_->Command(std::nullopt);
  Settle();
  EXPECT_EQ(standin_.Runs("scan"), 2u) << "a command already done ran again";

  Restart();  // the last command done survives a restart
  EXPECT_EQ(care_->Beat().done, 8);
  care_->Command(control::AVCommand{.id = 8, .kind = "quick"});
  Settle();
  EXPECT_EQ(standin_.Runs("scan"), 2u);
}

TEST_F(AntivirusCareTest, RefusedActions) {
  standin_.Write(Healthy(Now()));
  // The cases end at different checks: "foo" at the list of known kinds, "install" and "firewall"
  // at what the engine can do, and "folder" at the path, where blanks count as empty.
  const struct {
    std::string kind;
    std::string path;
    std::string error;
  } cases[] = {
      {"folder", "", "choose a folder to scan"},
      {"folder", " \t", "choose a folder to scan"},
      {"install", "", "Microsoft Defender cannot be asked for that on this device"},
      {"firewall", "", "Microsoft Defender cannot be asked for that on this device"},
      {"foo", "", "unknown antivirus action \"foo\""},
  };
  for (const auto& c : cases) {
    const auto r = Care().Run(c.kind, c.path);
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // The account's refusals are logged and count as done.
  care_->Command(control::AVCommand{.id = 4, .kind = "install"});
  // Counted as done although nothing ran; otherwise each sync would bring the refusal and its log
  // entry again.
  EXPECT_EQ(care_->Beat().done, 4);
  EXPECT_EQ(log_->Count("antivirus: account page asked for install: Microsoft Defender cannot be "
                        "asked for that on this device"),
            1u);
  // The refusals come before any call of the engine, so not even a reading follows them.
  EXPECT_EQ(standin_.Runs("status") + standin_.Runs("scan"), 0u);
}

TEST_F(AntivirusCareTest, WithoutAnEngine) {
  // The factory's null is a valid answer and stands for a system without an antivirus engine.
  Care([](const std::string&) { return nullptr; });
  const AVView view = care_->Check(ctx_);
  // Check still gives a view, one without a report, whereas Run has to fail with a reason.
  EXPECT_FALSE(view.supported);
  EXPECT_FALSE(view.report.has_value());
  const auto r = care_->Run("quick", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Tarn Antivirus works on Windows PCs");
  EXPECT_FALSE(care_->CanScanFolders());
}

// Each action is ended at its time limit and fails with the deadline's error.
TEST_F(AntivirusCareTest, ActionsEndAtTheirTimeLimits) {
  const std::string folder = standin_.Folder("folder", false);
  const struct {
    std::string kind;
    std::string path;
    std::string script;
    base::Duration limit;
  } cases[] = {
      {"full", "", "scan", 24h},          {"quick", "", "scan", 4h},
      {"folder", folder, "scan", 4h},     {"update", "", "update", 30min},
      {"remove", "", "remove", 30min},    {"realtime", "", "realtime", 2min},
  };
  // Created but not started, so no periodic reading mixes with the time limits when the clock
  // moves.
  Care();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Defender d = Healthy(Now());
    d.delay_ms = 60'000;
    standin_.Write(d);
    const size_t before = standin_.Runs(c.script);
    ASSERT_TRUE(care_->Run(c.kind, c.path));
    // RunAction sets the limit before it calls the engine, so once the script has begun the clock
    // may move.
    ASSERT_TRUE(Eventually([&] { return standin_.Runs(c.script) == before + 1; }));
    // The delayed action keeps running, while the reading after it can answer without delay.
    standin_.Write(Healthy(Now()));
    const base::Time started = Now();

    // Both sides of the limit are tried: "realtime" still runs after 1min 59s and has ended after
    // 2min.
    clock_.Advance(c.limit - 1s);
    EXPECT_TRUE(care_->View().running.has_value()) << "ended before its limit";
    clock_.Advance(1s);
    Settle();
    const AVView view = care_->View();
    ASSERT_TRUE(view.last.has_value());
    EXPECT_EQ(view.last->kind, c.kind);
    EXPECT_EQ(view.last->path, c.path);
    EXPECT_EQ(view.last->error, kDeadline);
    EXPECT_EQ(view.last->ended, started + c.limit);
  }
}

TEST_F(AntivirusCareTest, AccountCommandScanFindsTheTestFile) {
  Defender d = Healthy(Now());
  const std::string folder = standin_.Folder("downloads", true);
  d.quick_roots = {folder};
  standin_.Write(d);
  Care().Command(control::AVCommand{.id = 3, .kind = "quick"});
  Settle();
  // No check was asked for: the report below comes from the reading that follows the scan.
  EXPECT_EQ(care_->Beat().done, 3);
  const control::AVReport report = Report();
  EXPECT_EQ(report.level, "risk");
  EXPECT_EQ(report.active, 1);
  EXPECT_EQ(report.reasons, std::vector<std::string>{"1 threat found and not dealt with yet."});
  ASSERT_EQ(report.threats.size(), 1u);
  EXPECT_EQ(report.threats[0].file, testing::StandIn::Infected(folder));
  EXPECT_EQ(report.threats[0].name, testing::kTestVirusName);
  EXPECT_EQ(report.threats[0].status, "Detected");
  // With no action running, the stored report and the copy given to the sync are equal.
  EXPECT_EQ(*care_->Report(), report);

  ASSERT_TRUE(care_->Run("remove", ""));
  Settle();
  // The reading after the removal brings the report up to date.
  EXPECT_EQ(Report().active, 0);
  EXPECT_EQ(Report().level, "protected");
}

TEST_F(AntivirusCareTest, FailedReadingsKeepTheLastGoodReading) {
  Defender d = Healthy(Now());
  d.quick_scan = {};  // "attention": never scanned
  // With care on, the missing scan would start a quick one and change what the test looks at.
  ASSERT_TRUE(Care().SetAuto(false));
  standin_.Write(d);
  care_->Check(ctx_);
  ASSERT_EQ(Report().level, "attention");

  d.exception = "Access denied.";
  standin_.Write(d);
  for (int i = 0; i < 2; ++i) {  // a second failure does not pile up
    const AVView view = care_->Check(ctx_);
    EXPECT_EQ(view.error, "Access denied.");
    // This comes from the stored status, which a failed reading leaves alone.
    EXPECT_TRUE(view.primary) << "the last good reading went";
    ASSERT_TRUE(view.report.has_value());
    EXPECT_EQ(view.report->level, "attention");
    EXPECT_EQ(view.report->reasons,
              (std::vector<std::string>{
                  "Tarn Antivirus could not read Microsoft Defender just now: Access denied.",
                  "This PC has not been scanned yet."}));
    // The failure replaces the list of checks with a single one, whose note repeats the first
    // reason.
    ASSERT_EQ(view.report->checks.size(), 1u);
    EXPECT_EQ(view.report->checks[0],
              (control::AVCheck{.key = "read",
                                .name = "Protection",
                                .state = "warn",
                                .value = "Unknown",
                                .note = view.report->reasons[0]}));
  }
  // Both failures are logged, although the report keeps one sentence for them.
  EXPECT_EQ(log_->Count("antivirus: reading Microsoft Defender: Access denied."), 2u);

  d.exception = "";
  standin_.Write(d);
  const AVView good = care_->Check(ctx_);
  EXPECT_EQ(good.error, "");
  EXPECT_EQ(good.report->reasons, std::vector<std::string>{"This PC has not been scanned yet."});
  // The "read" check must go with the failure; a good reading builds its report from scratch.
  EXPECT_TRUE(good.report->checks.empty());

  // Without a report yet, a failed reading makes one that says why.
  d.exception = "Access denied.";
  standin_.Write(d);
  // Drops the last good reading, so the next failure has nothing to build on.
  Restart();
  const AVView first = care_->Check(ctx_);
  ASSERT_TRUE(first.report.has_value());
  EXPECT_EQ(first.report->level, "attention");
  EXPECT_EQ(first.report->engine, "Microsoft Defender");
  EXPECT_EQ(first.report->checked, Now());
  EXPECT_EQ(first.report->reasons,
            std::vector<std::string>{"Tarn Antivirus could not read Microsoft Defender: Access "
                                     "denied."});
  // Still false, as no reading of this object has succeeded and the status is empty.
  EXPECT_FALSE(first.primary);
}

TEST_F(AntivirusCareTest, SignedOutPCHasNoReport) {
  standin_.Write(Healthy(Now()));
  Care().Check(ctx_);
  ASSERT_TRUE(care_->Beat().report.has_value());

  // The next check must drop the report and the status, not merely stop renewing them.
  host_.signed_in = false;
  const AVView view = care_->Check(ctx_);
  EXPECT_FALSE(view.report.has_value());
  EXPECT_FALSE(view.primary);
  EXPECT_EQ(view.mode, "");
  EXPECT_FALSE(care_->Beat().report.has_value());
  EXPECT_EQ(care_->Report(), nullptr);
  // Still the reading from before signing out: the check ends before it asks the engine.
  EXPECT_EQ(standin_.Runs("status"), 1u);
}

// A check asked for while one reads answers at once; the running check reads once more,
// without care.
TEST_F(AntivirusCareTest, CheckDuringACheckReadsOnceMore) {
  Defender slow = Healthy(Now());
  // A delay in real time far longer than the test needs; the fake clock ends this reading at its
  // limit.
  slow.delay_ms = 60'000;
  standin_.Write(slow);
  Care();
  std::optional<AVView> first;
  // Check blocks until its readings are over, so it needs a thread of its own.
  std::thread reader([&] { first = care_->Check(ctx_); });
  // The first reading must have begun with the slow answer before the next one is written.
  ASSERT_TRUE(Eventually([&] { return standin_.Runs("status") == 1; }));
  Defender off = Healthy(Now());
  off.realtime = false;  // care would switch it on
  standin_.Write(off);

  const AVView second = care_->Check(ctx_);
  // The call returned without waiting, at a time when no reading had finished.
  EXPECT_FALSE(second.report.has_value());
  EXPECT_FALSE(care_->Quiet());
  clock_.Advance(120s);  // the first reading's limit
  reader.join();
  Settle();
  EXPECT_EQ(standin_.Runs("status"), 2u);
  // The first caller gets its view after both readings, so it holds the result of the second
  // although its own ran out of time.
  ASSERT_TRUE(first.has_value() && first->report.has_value());
  EXPECT_FALSE(first->report->real_time);
  // The success of the second reading cleared the error left by the first.
  EXPECT_EQ(first->error, "");
  // The protection was found off and care is on by default, yet the extra reading starts no
  // action.
  EXPECT_EQ(standin_.Runs("realtime"), 0u);
  EXPECT_EQ(log_->Count("antivirus: reading Microsoft Defender: " + kDeadline), 1u);
}

}  // namespace
}  // namespace tarn::client
