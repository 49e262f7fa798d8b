/*
 * Drives the updater from outside through a feed server, a fake clock and small shell installers
 * that write down how they were started. A test publishes a feed, builds an Updater from the
 * fixture's Env, and then calls the updater directly or lets its loop run by advancing the clock.
 * Results are read back from the view, the log, the feed's request list and the record file. The
 * updater works in tasks of its own, so a test waits for a pending timer before it advances the
 * clock, and for an expected state before it asserts on what follows. The last two tests cover the
 * feed address and the check for an installed copy.
 */
#include "internal/client/updates/updater.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <future>

#include "internal/base/clock.h"
#include "internal/base/temp_dir_test.h"
#include "internal/client/updates/download.h"
#include "internal/client/updates/feed.h"
#include "internal/client/updates/installer.h"
#include "internal/client/updates/testing.h"
#include "internal/version/version.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FeedServer;

// Must stay above ProgramVersion(), or the checks would find nothing to install and most tests
// here would fail at their first step.
constexpr std::string_view kNewer = "9.0.0";

// The Updater is a local of each test, so it is destroyed, and its tasks joined, before the clock,
// the server and the directory it uses.
class Updates : public ::testing::Test {
 protected:
  // The answers the daemon would give. They are atomic because the updater's tasks read them while
  // the test thread flips them.
  struct Choices {
    std::atomic<bool> automatic{false};
    std::atomic<bool> has_state{true};
    std::atomic<bool> save_fails{false};
    std::atomic<bool> backup{false};
    std::atomic<bool> remote{false};
  };

  // The functions hold the choices_ and log_ objects of the moment of the call. Replacing those
  // members later affects the next Env, not an Updater that already exists. The clock is held by
  // reference and is shared by them all.
  UpdaterEnv Env(std::string update_url = "auto") {
    return UpdaterEnv{
        .clock = clock_,
        .log = log_->Fn(),
        .state_dir = state_.String(),
        .update_url = std::move(update_url),
        .server_url = [url = feed_.URL()] { return url; },
        .auto_choice = [c = choices_] { return c->has_state && c->automatic; },
        .save_auto =
            [c = choices_](bool on) {
              // `stored` stays false here, which tells SetAutoUpdate that nothing changed, unlike
              // the failed save below.
              if (!c->has_state) {
                return UpdaterEnv::SavedChoice{.error = base::Error("not logged in")};
              }
              // The choice is set before the save can fail, so auto_choice already answers with
              // the new value although an error is returned.
              c->automatic = on;
              if (c->save_fails) {
                return UpdaterEnv::SavedChoice{.stored = true,
                                               .error = base::Error("save: disk full")};
              }
              return UpdaterEnv::SavedChoice{.stored = true};
            },
        .backup_busy = [c = choices_] { return c->backup.load(); },
        .remote_busy = [c = choices_] { return c->remote.load(); },
        .start_installer = &StartInstaller,
        .supported = true,
        .os = "linux",
    };
  }

  // A newer version whose package is the test's recording installer.
  control::UpdateFile PublishNewer() {
    // The script appends to record_, so starts add up until a test removes that file.
    return feed_.Publish(kNewer, "NexlorTarn-Setup.exe", testing::RecordingInstaller(record_));
  }

  // How the installer was started: per start, the number of arguments and each argument.
  std::vector<std::string> Starts() const {
    // One start with the argument "/S" gives the two lines "1" and "/S". Tests therefore wait for
    // 2 lines after one start and 4 after two. With no start yet the list is empty.
    std::vector<std::string> lines;
    std::istringstream in(testing::ReadText(record_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Counts requests for the feed document, not for the package, so a download does not disturb the
  // number.
  size_t FeedRequests() const { return feed_.Seen("/download/latest.json").size(); }

  FeedServer feed_;
  base::TempDir state_;
  base::FakeClock clock_;
  std::shared_ptr<testing::LogRecorder> log_ = testing::LogRecorder::Make();
  std::shared_ptr<Choices> choices_ = std::make_shared<Choices>();
  // Built from state_, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  const std::string record_ = state_ / "installer-starts.txt";
};

// Each fault follows a good check, to show that a failure replaces the error and the time but not
// the version already found.
TEST_F(Updates, TheFeedsErrorsAreShown) {
  struct Case {
    const char* name;
    controlserver::TestFault fault;
    std::string_view error;
  };
  // Carries 9.9.9 rather than 9.0.0: if the oversized body were read after all, `latest` would
  // change and the test would notice.
  const std::string feed_json = base::json::Encode(control::UpdateManifest{.version = "9.9.9"});
  const Case cases[] = {
      {"not 200",
       {.path = "/download/latest.json", .status = 500},
       "the update service answered 500"},
      // Valid JSON, but it starts past the first 64 KiB.
      {"over 64 KiB",
       {.path = "/download/latest.json", .status = 200, .body = feed_json, .body_bytes = 70000},
       "the update information could not be read"},
      {"not JSON",
       {.path = "/download/latest.json",
        .status = 200,
        .body = "<html>maintenance</html>",
        .content_type = "text/html"},
       "the update information could not be read"},
  };
  PublishNewer();
  Updater up(Env());
  // Gives the updater a good result to keep; without it the checks of `latest` and `available`
  // below would have nothing to hold on to.
  ASSERT_FALSE(up.CheckUpdate(base::Context::Background()).error);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves the time on, so that checked_at can only match if the failed check itself recorded it.
    clock_.Advance(1min);
    // The fault hits one request: the second check in this round gets the good feed again without
    // the fault being taken back.
    feed_.Fault(c.fault);
    auto checked = up.CheckUpdate(base::Context::Background());
    ASSERT_TRUE(checked.error);
    EXPECT_EQ(checked.error->Text(), c.error);
    EXPECT_EQ(checked.view.error, c.error);
    // A check that got a bad answer still counts as a check made.
    EXPECT_EQ(checked.view.checked_at, clock_.Now());
    // What the last good check found stays.
    EXPECT_EQ(checked.view.latest, kNewer);
    EXPECT_TRUE(checked.view.available);
    // The next good check clears the error.
    auto again = up.CheckUpdate(base::Context::Background());
    EXPECT_FALSE(again.error);
    EXPECT_EQ(again.view.error, "");
  }
}

TEST_F(Updates, AnUnreachableFeedIsShown) {
  uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so
    // nothing listens there when the updater connects and the connection is refused.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  // Any other setting is the feed's address itself.
  const std::string url = fmt::format("http://127.0.0.1:{}/latest.json", closed_port);
  Updater up(Env(url));
  auto checked = up.CheckUpdate(base::Context::Background());
  ASSERT_TRUE(checked.error);
  // Only the start is compared, because the rest is the system's own wording of the failure.
  EXPECT_TRUE(checked.error->Text().starts_with("GET " + url + ": ")) << checked.error->Text();
  EXPECT_EQ(checked.view.error, checked.error->Text());
  EXPECT_EQ(checked.view.checked_at, clock_.Now());
}

// The space in the address means no request can be formed. The caller gets the error, but the view
// keeps its zero time and empty error, since no feed was asked.
TEST_F(Updates, AnAddressThatMakesNoRequestChangesNothing) {
  Updater up(Env("http://tarn.example/ latest.json"));
  auto checked = up.CheckUpdate(base::Context::Background());
  ASSERT_TRUE(checked.error);
  EXPECT_TRUE(base::IsZero(checked.view.checked_at));
  EXPECT_EQ(checked.view.error, "");
  EXPECT_EQ(FeedRequests(), 0u);
}

TEST_F(Updates, AnUpdateIsAvailableOnlyWithAPackageForThisSystem) {
  // The digest and size need not match a real package: no case here gets as far as a download.
  const control::UpdateFile file{.file = "NexlorTarn-Setup.exe", .sha256 = "ab", .size = 2};
  struct Case {
    const char* name;
    control::UpdateManifest feed;
    bool available;
  };
  // The first and last cases pin the comparison by number: as text, "1.2.24" would sort before
  // "1.2.9", yet it has to count as newer and "1.2.9" as older. The second case is newer but has
  // no package for "linux", so the version is shown and nothing is offered.
  const Case cases[] = {
      {"newer, for this system", {.version = "1.2.24", .linux = file}, true},
      {"newer, for another system", {.version = "1.3", .windows = file, .mac = file}, false},
      {"the same version", {.version = ProgramVersion(), .linux = file}, false},
      {"older", {.version = "1.2.9", .linux = file}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed_.PublishFeed(c.feed);
    // A new Updater for each case, so that no feed kept from the case before can answer for this
    // one.
    Updater up(Env());
    auto checked = up.CheckUpdate(base::Context::Background());
    ASSERT_FALSE(checked.error) << checked.error->Text();
    EXPECT_EQ(checked.view.latest, c.feed.version);
    EXPECT_EQ(checked.view.current, ProgramVersion());
    EXPECT_EQ(checked.view.available, c.available);
    if (!c.available) {
      auto install = up.InstallUpdate(base::Context::Background());
      ASSERT_FALSE(install.has_value());
      EXPECT_EQ(install.error().Text(), kNoUpdate);
    }
  }
}

// However many ask at once, the installer starts once, with the single argument "/S".
TEST_F(Updates, TheInstallerStartsOnceWithItsArgument) {
  const control::UpdateFile file = PublishNewer();
  // With automatic updates on and a backup running, this check keeps the feed and puts the install
  // off. The calls below then find an update to install, and none has been started yet.
  choices_->automatic = true;
  choices_->backup = true;  // the first check only notes the version
  Updater up(Env());
  ASSERT_FALSE(up.CheckUpdate(base::Context::Background()).error);
  choices_->backup = false;

  std::vector<std::future<base::Result<void>>> installs;
  // With the backup over, this check may start an automatic install of its own, which competes
  // with the four calls below.
  auto check = std::async(std::launch::async, [&] {
    return up.CheckUpdate(base::Context::Background()).error.has_value();
  });
  for (int i = 0; i < 4; ++i) {
    installs.push_back(std::async(std::launch::async,
                                  [&] { return up.InstallUpdate(base::Context::Background()); }));
  }
  EXPECT_FALSE(check.get());
  // Zero is a valid result: when the automatic install gets in first, all four calls are refused
  // as already in progress.
  size_t started = 0;
  for (auto& f : installs) {
    auto r = f.get();
    if (r) {
      ++started;
    } else {
      EXPECT_EQ(r.error().Text(), kUpdateInProgress);
    }
  }
  ASSERT_TRUE(Eventually([&] { return Starts().size() >= 2; }));
  // Has to come before the counts below; a second install still on its way could otherwise start
  // after they were taken.
  up.Stop();  // joins the automatic install too
  EXPECT_LE(started, 1u);
  EXPECT_EQ(log_->Count("update: installing 9.0.0 from "), 1u);
  EXPECT_EQ(Starts(), (std::vector<std::string>{"1", "/S"}));
  const UpdateStatus view = up.View();
  // The installer reported success, but this process still runs, so the update stays in progress.
  EXPECT_TRUE(view.installing);
  EXPECT_FALSE(view.downloading);
  EXPECT_EQ(view.downloaded, file.size);
  EXPECT_EQ(view.size, file.size);
  // Only the service's own user can enter or change the directory that holds the downloaded
  // installer.
  EXPECT_EQ(testing::ModeOf(state_ / "update"), 0700u);
  // The feed and the download present themselves alike.
  const std::string agent = "NEXLORTarn/" + ProgramVersion() + " (linux)";
  for (const char* path : {"/download/latest.json", "/download/NexlorTarn-Setup.exe"}) {
    const auto seen = feed_.Seen(path);
    ASSERT_FALSE(seen.empty()) << path;
    for (const auto& r : seen) EXPECT_EQ(r.agent, agent) << path;
  }
}

TEST_F(Updates, AnInstallerThatCannotStartIsReported) {
  PublishNewer();
  UpdaterEnv env = Env();
  // Fails before any process exists, so there is no watching task and `ended` is not called; the
  // failure has to come back through the return value.
  env.start_installer = [](const base::Context&, const std::string& path, auto) {
    return base::Result<base::Task>(base::Fail(base::Errorf("exec: {:?}: no such program", path)));
  };
  Updater up(std::move(env));
  ASSERT_FALSE(up.CheckUpdate(base::Context::Background()).error);
  auto install = up.InstallUpdate(base::Context::Background());
  ASSERT_FALSE(install.has_value());
  const UpdateStatus view = up.View();
  EXPECT_FALSE(view.installing);
  EXPECT_EQ(view.error, install.error().Text());
  // The kept feed survives the failure, so the user can try again without another check.
  EXPECT_TRUE(view.available);
}

// An installer that starts but fails ends the update with its reason, and a later install
// goes ahead.
TEST_F(Updates, AnInstallerThatFailsEndsTheUpdate) {
  struct Case {
    const char* name;
    std::string script;  // after the line that records the start
    std::string error;
  };
  // The reason shown is the "error: " line with that prefix removed, not the progress line before
  // it. An installer that says nothing is described by its exit status or its signal.
  const Case cases[] = {
      {"says why",
       "echo 'copying files' >&2\necho 'error: write tarnex: No space left on device' >&2\nexit 1\n",
       "the installer failed: write tarnex: No space left on device"},
      {"silent", "exit 3\n", "the installer ended with exit status 3"},
      {"killed", "kill -9 $$\n", "the installer ended by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty record, so that the 4 lines awaited below are the two starts of this
    // case alone.
    std::filesystem::remove(record_);
    feed_.Publish(kNewer, "NexlorTarn-Setup.exe", testing::RecordingInstaller(record_) + c.script);
    Updater up(Env());
    ASSERT_FALSE(up.CheckUpdate(base::Context::Background()).error);
    ASSERT_TRUE(up.InstallUpdate(base::Context::Background()));
    ASSERT_TRUE(Eventually([&] { return !up.View().installing; }));
    UpdateStatus view = up.View();
    EXPECT_EQ(view.error, c.error);
    EXPECT_TRUE(view.available);
    EXPECT_EQ(log_->Count("update: " + c.error), 1u);

    // The failed run must have cleared both the download and the install state, or this would be
    // refused.
    ASSERT_TRUE(up.StartInstall("update"));  // not "in progress"
    ASSERT_TRUE(Eventually([&] { return Starts().size() == 4; }));
    ASSERT_TRUE(Eventually([&] { return !up.View().installing && !up.View().downloading; }));
  }
}

// An installer that reports success but leaves this service running has failed once the
// service should have been replaced; a later install goes ahead.
TEST_F(Updates, AnInstallerThatSucceedsWithoutReplacingTheServiceFailsInTime) {
  PublishNewer();
  Updater up(Env());
  ASSERT_FALSE(up.CheckUpdate(base::Context::Background()).error);
  ASSERT_TRUE(up.InstallUpdate(base::Context::Background()));
  // The success has to be handled before the clock moves. If the limit came first, the run would
  // end with the message for an installer that did not finish.
  ASSERT_TRUE(log_->AwaitCount("update: the installer finished; the service is to be replaced", 1));
  // The limit's timer must be pending before the clock moves, or the two minutes would be counted
  // from a later moment.
  ASSERT_TRUE(clock_.AwaitPending(1));
  // At 1m59s the run still holds; the second added below reaches exactly 2m0s, where it ends.
  clock_.Advance(kReplaceLimit - 1s);
  EXPECT_TRUE(up.View().installing);
  EXPECT_EQ(up.StartInstall("update").error().Text(), kUpdateInProgress);
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return !up.View().installing; }));
  EXPECT_EQ(up.View().error, "the installer finished, but the service was not replaced within 2m0s");
  ASSERT_TRUE(up.StartInstall("update"));
  ASSERT_TRUE(Eventually([&] { return Starts().size() == 4; }));
}

// An installer that never ends is stopped with everything it started once the run's time is
// up; the update then counts as failed and a later install goes ahead. A service that stops
// ends such an installer too.
TEST_F(Updates, AnInstallerThatNeverEndsIsStoppedInTime) {
  const std::string pids = state_ / "installer-pids.txt";
  // It and a program of its own both hang.
  feed_.Publish(kNewer, "NexlorTarn-Setup.exe",
                testing::RecordingInstaller(record_) + "sleep 100000 &\necho $$ $! >> '" + pids +
                    "'\nwait\n");
  // Each start appends two process ids, the shell's and its sleep's, so run 0 reads entries 0 and
  // 1 and run 1 reads entries 2 and 3. It is true while either lives. It is also false before the
  // ids are written, so a test must first see it true before a false can mean "ended".
  const auto running = [&](size_t run) {
    std::istringstream in(testing::ReadText(pids));
    std::vector<int> seen;
    for (int pid = 0; in >> pid;) seen.push_back(pid);
    if (seen.size() < 2 * (run + 1)) return false;
    for (size_t i = 2 * run; i < 2 * run + 2; ++i) {
      // A zombie has ended; whoever adopted it reaps it.
      const std::string stat = testing::ReadText(fmt::format("/proc/{}/stat", seen[i]));
      // The program name stands in parentheses and may itself contain spaces or a ")", so the
      // search runs from the end. In "123 (sh) S 1" the state letter is two characters after the
      // last ")". The stat file of a process that is gone gives no ")" at all.
      const size_t paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z') {
        return true;
      }
    }
    return false;
  };
  {
    Updater up(Env());
    ASSERT_FALSE(up.CheckUpdate(base::Context::Background()).error);
    ASSERT_TRUE(up.InstallUpdate(base::Context::Background()));
    ASSERT_TRUE(Eventually([&] { return running(0); }));
    ASSERT_TRUE(clock_.AwaitPending(1));
    clock_.Advance(kReplaceLimit - 1s);
    EXPECT_TRUE(up.View().installing);
    EXPECT_EQ(up.StartInstall("update").error().Text(), kUpdateInProgress);
    clock_.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return !up.View().installing; }));
    EXPECT_EQ(up.View().error, "the installer did not finish within 2m0s; it was stopped");
    // Checks the sleep as well as the shell: ending the shell alone would leave its child running.
    EXPECT_TRUE(Eventually([&] { return !running(0); }));

    ASSERT_TRUE(up.StartInstall("update"));
    // The second installer must be seen running before the block closes, so that the destructor is
    // what ends it.
    ASSERT_TRUE(Eventually([&] { return running(1); }));
  }  // the service stops
  EXPECT_TRUE(Eventually([&] { return !running(1); }));
}

// A refused install is refused at once, before any task or download.
TEST_F(Updates, StartingAnInstallAnswersItsRefusal) {
  Updater up(Env());
  // No check was made yet, so there is no feed to install from.
  auto early = up.StartInstall("update");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), kNoUpdate);

  PublishNewer();
  ASSERT_FALSE(up.CheckUpdate(base::Context::Background()).error);
  ASSERT_TRUE(up.StartInstall("update"));
  // Refused whether or not the first task has begun its work, because the first call marks the
  // download before it returns.
  auto again = up.StartInstall("update");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), kUpdateInProgress);
  ASSERT_TRUE(Eventually([&] { return Starts().size() == 2; }));
  // An installer that reports success leaves the update in progress until it replaced us.
  EXPECT_TRUE(up.View().installing);
  EXPECT_EQ(up.StartInstall("update").error().Text(), kUpdateInProgress);
}

TEST_F(Updates, ACopyNotInstalledByTheInstallerDoesNotUpdateItself) {
  PublishNewer();
  choices_->automatic = true;
  UpdaterEnv env = Env();
  env.supported = false;
  Updater up(std::move(env));
  auto checked = up.CheckUpdate(base::Context::Background());
  EXPECT_TRUE(checked.view.available);
  EXPECT_FALSE(checked.view.supported);
  // The update is still shown as available; it is the install that is refused, and the automatic
  // one stays off as well.
  auto install = up.InstallUpdate(base::Context::Background());
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error().Text(), kNotInstalledBySetup);
  // Joins whatever the check may have started, so the absence of a start and of the directory is
  // final.
  up.Stop();
  EXPECT_TRUE(Starts().empty());
  EXPECT_FALSE(testing::Exists(state_ / "update"));
}

// A remote session holds back automatic updates alone; an install asked for by the user goes ahead
// during one. A running backup refuses both.
TEST_F(Updates, AnInstallWaitsNotForARemoteSessionButForABackup) {
  PublishNewer();
  Updater up(Env());
  ASSERT_FALSE(up.CheckUpdate(base::Context::Background()).error);
  choices_->backup = true;
  auto refused = up.InstallUpdate(base::Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), kBackupRunning);
  choices_->backup = false;
  choices_->remote = true;
  EXPECT_TRUE(up.InstallUpdate(base::Context::Background()).has_value());
  ASSERT_TRUE(Eventually([&] { return Starts().size() == 2; }));
}

// An automatic update waits while a backup runs or a remote session is open, and goes ahead
// at the retry after they ended.
TEST_F(Updates, AnAutomaticUpdateWaitsForAQuietMoment) {
  struct Case {
    const char* name;
    // Points to the flag this case raises, so that one body serves both kinds of blocker.
    std::atomic<bool> Choices::*busy;
    std::string note;
    std::string log;
    bool switched_off;  // automatic updates are switched off while it waits
  };
  const Case cases[] = {
      {"backup", &Choices::backup, "It installs when the backup or restore has finished.",
       "automatic update to 9.0.0 waits: a backup or restore is running", false},
      {"remote session", &Choices::remote, "It installs when the Remote Desktop session ends.",
       "automatic update to 9.0.0 waits: a Remote Desktop session is open", false},
      {"switched off meanwhile", &Choices::backup,
       "It installs when the backup or restore has finished.",
       "automatic update to 9.0.0 waits: a backup or restore is running", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record_);
    // Replaced before Env() below captures them, so each case has flags and log counts of its own.
    choices_ = std::make_shared<Choices>();
    log_ = testing::LogRecorder::Make();
    PublishNewer();
    choices_->automatic = true;
    (*choices_).*c.busy = true;
    auto up = std::make_unique<Updater>(Env());
    const base::Time start = clock_.Now();
    up->Start(base::Context::Background());
    // The loop must be waiting on its timer before the clock moves, or the first check would fall
    // later than 90 s after the start.
    ASSERT_TRUE(clock_.AwaitPending(1));
    clock_.Advance(kFirstCheck);
    ASSERT_TRUE(Eventually([&] { return up->View().checked_at == start + kFirstCheck; }));
    EXPECT_EQ(up->View().note, c.note);

    // A further check while it waits only sets the note again.
    auto again = up->CheckUpdate(base::Context::Background());
    EXPECT_EQ(again.view.note, c.note);
    // The wait is logged once although two checks came upon the same blocker.
    EXPECT_EQ(log_->Count(c.log), 1u);
    EXPECT_EQ(up->View().downloading || up->View().installing, false);

    (*choices_).*c.busy = false;
    if (c.switched_off) choices_->automatic = false;
    // Moves from 1m30s to 11m30s after the start, where the retry wakes the loop and it checks
    // again.
    clock_.Advance(kQuietRetry);  // the ticks meanwhile do not check: one did within the hour
    ASSERT_TRUE(
        Eventually([&] { return up->View().checked_at == start + kFirstCheck + kQuietRetry; }));
    if (c.switched_off) {
      up->Stop();
      // The check at the retry finds automatic updates off, so it clears the note and installs
      // nothing.
      EXPECT_EQ(up->View().note, "");
      EXPECT_TRUE(Starts().empty());
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return Starts().size() == 2; }));
    const UpdateStatus view = up->View();
    EXPECT_TRUE(view.installing);
    EXPECT_EQ(view.note, "");
    EXPECT_EQ(log_->Count(c.log), 1u);
  }
}

TEST_F(Updates, TheLoopChecksAfter90sThenHourly) {
  PublishNewer();
  Updater up(Env());
  const base::Time start = clock_.Now();
  up.Start(base::Context::Background());
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(kFirstCheck);
  ASSERT_TRUE(Eventually([&] { return up.View().checked_at == start + kFirstCheck; }));
  // The wall clock set an hour on makes no check due: the hour is counted on the monotonic clock.
  const base::MonoTime mono_start = clock_.Mono() - kFirstCheck;
  clock_.SetWall(1h);
  // The ticks at 5, 10, ... 60 minutes come within the hour of that check; 65 does not.
  for (int minute = 5; minute <= 65; minute += 5) {
    // The loop has to arm its next tick before each step, or that tick would be skipped. The first
    // step is 3m30s, from 1m30s to 5m. At 60 minutes the last check is 58m30s old, at 65 minutes
    // it is 63m30s old and a new one is due.
    ASSERT_TRUE(clock_.AwaitPending(1));
    clock_.Advance(mono_start + std::chrono::minutes(minute) - clock_.Mono());
    if (minute == 65) {
      ASSERT_TRUE(Eventually([&] { return up.View().checked_at == clock_.Now(); }));
    }
  }
  up.Stop();
  // The checks at 90 s and at 65 minutes. A third request would mean that a tick within the hour,
  // or the moved wall clock, had caused a check.
  EXPECT_EQ(FeedRequests(), 2u);
}

TEST_F(Updates, ANewerVersionFromTheServerWakesTheLoopOnce) {
  PublishNewer();
  Updater up(Env());
  up.Start(base::Context::Background());
  ASSERT_TRUE(clock_.AwaitPending(1));
  up.NoteLatest(std::string(kNewer));
  up.NoteLatest(std::string(kNewer));
  // The running version, an older one and an empty one wake nothing and leave no log line.
  up.NoteLatest(ProgramVersion());
  up.NoteLatest("1.0");
  up.NoteLatest("");
  EXPECT_EQ(log_->Count("update: the server offers "), 1u);
  EXPECT_EQ(log_->Count("update: the server offers 9.0.0; checking"), 1u);
  ASSERT_EQ(clock_.Pending(), 2u);  // the loop's first check, and the notice's random delay
  // Second by second until the notice's timer has gone (then the check's own limit must not
  // run out under it); the delay is below 60 s, so this comes before the loop's first check.
  const base::Time start = clock_.Now();
  while (clock_.Pending() == 2u && clock_.Now() - start < kNoticeDelay) clock_.Advance(1s);
  ASSERT_LE(base::Duration(clock_.Now() - start), kNoticeDelay);
  ASSERT_TRUE(Eventually([&] { return !base::IsZero(up.View().checked_at); }));
  EXPECT_EQ(up.View().latest, kNewer);
  // The repeated notice did not lead to a second check.
  EXPECT_EQ(FeedRequests(), 1u);
}

TEST_F(Updates, SwitchingAutomaticUpdatesOn) {
  PublishNewer();
  Updater up(Env());
  up.Start(base::Context::Background());

  // Without a State the choice cannot be kept, so the error is handed on and the view still shows
  // the switch as off.
  choices_->has_state = false;
  auto refused = up.SetAutoUpdate(true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "not logged in");
  EXPECT_FALSE(up.View().automatic);

  choices_->has_state = true;
  EXPECT_TRUE(up.SetAutoUpdate(false).has_value());
  EXPECT_FALSE(up.View().automatic);

  // Switched on: the loop checks at once (and installs), also when the save failed.
  choices_->save_fails = true;
  auto saved = up.SetAutoUpdate(true);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(), "save: disk full");
  // The clock has not moved since Start, so this check comes from the wake and not from the 90 s
  // timer.
  ASSERT_TRUE(Eventually([&] { return Starts().size() == 2; }));
  EXPECT_TRUE(up.View().automatic);
  // One request in total also shows that the refused call and switching off did not wake the loop.
  EXPECT_EQ(FeedRequests(), 1u);
}

// One or more slashes at the end of the server's address are dropped before the path is added. An
// empty setting gives the same address as "auto", and anything else is used unchanged.
TEST(UpdateFeedAddress, IsTheSettingOrTheControlServers) {
  EXPECT_EQ(ManifestURL("", "https://ctl.example/"), "https://ctl.example/download/latest.json");
  EXPECT_EQ(ManifestURL("auto", "https://ctl.example//"),
            "https://ctl.example/download/latest.json");
  EXPECT_EQ(ManifestURL("https://feed.example/beta.json", "https://ctl.example"),
            "https://feed.example/beta.json");
}

TEST(UpdateInstalled, OnlyTheInstallersCopyIsSupported) {
  base::TempDir dir;
  // The directory of the test program itself, with links resolved; it plays the part of the
  // installed service's directory.
  const std::string exe_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  const platform::Registry reg(dir / "registry.json");
  EXPECT_FALSE(InstalledBySetup(reg));  // no value
  struct Case {
    std::string install_dir;
    bool supported;
  };
  // The value has to name the running program's own directory, with or without a slash at the end.
  // Its parent, a directory that does not exist and an empty value do not count.
  const Case cases[] = {
      {exe_dir, true},
      {exe_dir + "/", true},
      {std::filesystem::path(exe_dir).parent_path().string(), false},
      {dir / "missing", false},
      {"", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(reg.WriteString(platform::kTarnKey, "InstallDir", c.install_dir));
    EXPECT_EQ(InstalledBySetup(reg), c.supported) << c.install_dir;
  }
}

}  // namespace
}  // namespace tarn::client
