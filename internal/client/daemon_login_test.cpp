/*
 * Runs a daemon against a fake control server and checks what login, logout and unasked anonymous
 * registration do to the mesh, the state files and the identity in memory. A typical test
 * registers a PC through the fixture, clears the server's record of requests, hands the resulting
 * State to a daemon and then compares requests, ordered events, log lines and files. Registration
 * in anonymous mode happens on a background task, so its results are awaited through the log
 * before the current State is read. Tests about retries replace the clock, and must see a task
 * waiting on it before they advance it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/client/control_fixture.h"
#include "internal/client/daemon.h"
#include "internal/client/daemon_testing.h"
#include "internal/client/register.h"
#include "internal/client/test_support.h"
#include "internal/control/tarn_id.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::ControlFixture;
using testing::Exists;
using testing::IndexOf;
using testing::kEmail;
using testing::kPassword;

class DaemonLogin : public testing::DaemonTest {
 protected:
  // Shadows the base fixture's version and points the default server at the fake one, which is
  // where a PC without a saved State registers.
  Config MakeConfig(bool anonymous_mode = false) {
    Config cfg = DaemonTest::MakeConfig();
    cfg.anonymous = anonymous_mode;
    cfg.default_server_url = control_.URL();
    return cfg;
  }
  // The requests of the control server other than the sync loop's.
  std::vector<testing::SeenRequest> SeenBesidesSyncs() {
    // Map requests come from a background loop, so their number depends on timing. Without them a
    // test can require an exact count.
    auto seen = control_.Seen();
    std::erase_if(seen, [](const testing::SeenRequest& r) { return r.path == "/api/v1/map"; });
    return seen;
  }
  // A PC registered with the account, as the saved State.
  State AccountState() {
    // Runs the registration directly, without a daemon, and then forgets the request, so that a
    // test sees only what its own daemon sends. EXPECT is used because gtest's ASSERT macros work
    // only in functions returning void; a failed registration yields an empty State.
    Config cfg = MakeConfig();
    cfg.server_url = control_.URL();
    cfg.email = kEmail;
    cfg.password = kPassword;
    cfg.device_name = "pc1";
    auto st = Login(ctx_, cfg);
    EXPECT_TRUE(st) << st.error().Text();
    control_.Forget();
    return st ? *st : State{};
  }
  // The nullopt means that no earlier State is carried into the registration, so this PC gets a
  // new identity without an account.
  State AnonymousState() {
    Config cfg = MakeConfig();
    cfg.server_url = control_.URL();
    cfg.device_name = "pc1";
    auto st = RegisterAnonymous(ctx_, std::nullopt, cfg);
    EXPECT_TRUE(st) << st.error().Text();
    control_.Forget();
    return st ? *st : State{};
  }
  // The backup and temporary names count too: a logout that removed only state.json would not
  // pass.
  bool StateFilesGone() {
    return !Exists(dir_ / "state.json") && !Exists(dir_ / "state.json.bak") &&
           !Exists(dir_ / "state.json.tmp");
  }

  ControlFixture control_;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(DaemonLogin, LoginTakesTheMeshDownFirstAndBringsTheNewIdentityUp) {
  const State earlier = AnonymousState();
  auto d = Make(earlier, MakeConfig());
  ASSERT_TRUE(d->Up());

  // The device name is left empty, yet the log line checked below must say "pc1", the name in the
  // earlier State.
  ASSERT_TRUE(d->Login(ctx_, control_.URL(), std::string(kEmail), std::string(kPassword), ""));
  // Up, then down before registering, then up with the new identity.
  auto words = Events().All();
  // Other events are dropped so that the comparison fixes the order of the mesh steps alone.
  std::erase_if(words, [](const std::string& w) { return w != "mesh up" && w != "mesh down"; });
  EXPECT_EQ(words, (std::vector<std::string>{"mesh up", "mesh down", "mesh up"}));

  // The anonymous node's token went along with the account's e-mail and password.
  const auto seen = control_.Seen("/api/v1/register");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Register().node_token, earlier.node_token);
  EXPECT_EQ(seen[0].Register().email, kEmail);

  auto now = DaemonTestAccess::Current(*d);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->email, kEmail);
  // The node id is unchanged because the login moves the existing node into the account instead of
  // adding a second one.
  EXPECT_EQ(now->node_id, earlier.node_id);
  EXPECT_EQ(LoadState(dir_.String())->node_token, now->node_token);
  EXPECT_EQ(DaemonTestAccess::ClientURL(*d), control_.URL());
  EXPECT_EQ(log_->Count(fmt::format("logged in as \"pc1\" on \"{}\" ({})", now->network_name,
                                    now->node_ip)),
            1u)
      << log_->Lines().back();
  d->Stop();
}

// The mesh goes down before the server is asked, and a refusal does not bring it back. The old
// identity must survive in memory, or the later Up would have nothing to start from.
TEST_F(DaemonLogin, FailedLoginLeavesTheMeshDownAndTheOldIdentity) {
  const State earlier = AccountState();
  auto d = Make(earlier, MakeConfig());
  ASSERT_TRUE(d->Up());
  auto r = d->Login(ctx_, "", std::string(kEmail), "wrong password", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(Events().Count("mesh down"), 1u);
  EXPECT_EQ(Events().Count("mesh up"), 1u);
  // The same text reaches the caller and the daemon's last error.
  EXPECT_EQ(DaemonTestAccess::LastError(*d), r.error().Text());
  EXPECT_EQ(DaemonTestAccess::Current(*d)->node_token, earlier.node_token);
  // The saved server was used, since none was given.
  EXPECT_EQ(control_.Seen("/api/v1/register").size(), 1u);

  ASSERT_TRUE(d->Up());  // the previous identity comes back up
  EXPECT_EQ(Events().Count("mesh up"), 2u);
  d->Stop();
}

// Without anonymous mode a logout ends with no identity at all: none in memory, none on disk, and
// Up is refused.
TEST_F(DaemonLogin, AccountLogoutTellsTheServerAndDeletesTheFiles) {
  const State st = AccountState();
  auto d = Make(st, MakeConfig());
  ASSERT_TRUE(d->Up());
  ASSERT_TRUE(d->Logout(ctx_));

  const auto seen = SeenBesidesSyncs();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/logout");
  // The token is compared with the test's own copy of the State, since the daemon has dropped its
  // identity by now.
  EXPECT_EQ(seen[0].token, st.node_token);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_TRUE(StateFilesGone());
  EXPECT_EQ(DaemonTestAccess::Current(*d), nullptr);
  EXPECT_EQ(log_->Lines().back(), "logged out");

  const auto words = Events().All();
  // Sessions must end while the network they run over is still there, and the file-sharing rule
  // goes only after the mesh is down.
  EXPECT_LT(IndexOf(words, "end sessions"), IndexOf(words, "via down"));
  EXPECT_LT(IndexOf(words, "mesh down"), IndexOf(words, "file share off"));
  EXPECT_EQ(Events().Count("mesh up"), 1u);
  EXPECT_TRUE(base::Is(d->Up().error(), ErrNotLoggedIn));
  d->Stop();
}

TEST_F(DaemonLogin, AccountLogoutThatTheServerRefusesStillLogsOutLocally) {
  const State st = AccountState();
  // The body is not JSON, so the expected error falls back to the HTTP status, "502 Bad Gateway".
  // A JSON body with an "error" member would supply the text instead, as "503 maintenance" does in
  // a later test.
  control_.Script("/api/v1/logout", 502, "<html>bad gateway</html>");
  auto d = Make(st, MakeConfig());
  auto r = d->Logout(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "control: POST /api/v1/logout: 502 Bad Gateway");
  EXPECT_TRUE(StateFilesGone());
  EXPECT_EQ(DaemonTestAccess::Current(*d), nullptr);
  EXPECT_EQ(log_->Lines().back(), "logged out");
}

// An anonymous PC has no account to leave, so logging out sends no request and keeps the token and
// the file. Only the features are reset, and the mesh restarts: one "mesh up" from Up and a second
// from Logout.
TEST_F(DaemonLogin, LogoutOfAnAnonymousPCKeepsItRegistered) {
  const State st = AnonymousState();
  auto d = Make(st, MakeConfig());
  ASSERT_TRUE(d->Up());
  ASSERT_TRUE(d->Logout(ctx_));
  EXPECT_TRUE(SeenBesidesSyncs().empty());
  EXPECT_TRUE(Exists(dir_ / "state.json"));
  EXPECT_EQ(DaemonTestAccess::Current(*d)->node_token, st.node_token);
  EXPECT_EQ(Events().Count("file share off"), 1u);
  EXPECT_EQ(Events().Count("mesh up"), 2u);  // and the mesh is back up
  // The sync runs on its own task, so it has to be awaited.
  EXPECT_TRUE(Events().Await("sync", 2));
  d->Stop();
}

TEST_F(DaemonLogin, LogoutInAnonymousModeKeepsTheTarnID) {
  State st = AccountState();
  // These are set to values other than the defaults, so that the checks below can tell a setting
  // that was dropped or kept from one that was never made.
  st.remote_on = true;
  st.via = 8;
  st.update.automatic = true;
  ASSERT_TRUE(st.Save(dir_.String()));
  auto d = Make(st, MakeConfig(/*anonymous_mode=*/true));
  ASSERT_TRUE(d->Logout(ctx_));

  const auto seen = SeenBesidesSyncs();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/logout");
  EXPECT_EQ(seen[0].token, st.node_token);
  // This body asks the server to turn the node anonymous instead of removing it; a plain logout
  // sends an empty body.
  EXPECT_EQ(seen[0].body, R"({"anonymous":true})");

  auto now = DaemonTestAccess::Current(*d);
  ASSERT_NE(now, nullptr);
  EXPECT_TRUE(now->anonymous);
  EXPECT_EQ(now->email, "");
  EXPECT_EQ(now->tarn_id, st.tarn_id);
  // The server issues a new token, while the Tarn ID and the private key stay the same.
  EXPECT_NE(now->node_token, st.node_token);
  EXPECT_EQ(now->private_key, st.private_key);
  EXPECT_EQ(now->device_name, "pc1");
  EXPECT_TRUE(now->update.automatic);
  EXPECT_FALSE(now->remote_on);  // only the identity, the name, the key and updates stay
  EXPECT_EQ(now->via, 0u);
  EXPECT_EQ(LoadState(dir_.String())->node_token, now->node_token);
  EXPECT_EQ(log_->Count("logged out; this PC keeps Tarn ID " + control::FormatTarnID(st.tarn_id)),
            1u);
  // Up was never called in this test: the single "mesh up" comes from Logout itself.
  EXPECT_EQ(Events().Count("mesh up"), 1u);
  d->Stop();
}

TEST_F(DaemonLogin, LogoutInAnonymousModeFallsBackWhenTheServerIsUnreachable) {
  const State st = AccountState();
  // Both requests of the logout have to fail: first the one that asks to stay registered, then the
  // plain one it falls back to.
  control_.Script("/api/v1/logout", 503, R"({"error":"maintenance"})", 2);
  auto d = Make(st, MakeConfig(/*anonymous_mode=*/true));
  auto r = d->Logout(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "control: POST /api/v1/logout: 503 maintenance");

  auto lines = log_->Lines();
  // At least two, not exactly two, because the new registration logs from another task and may
  // already have added a line.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "logout: keeping this PC registered failed (control: POST /api/v1/logout: 503 "
            "maintenance); removing it");
  EXPECT_EQ(lines[1], "logged out");
  const auto logouts = control_.Seen("/api/v1/logout");
  ASSERT_EQ(logouts.size(), 2u);
  EXPECT_EQ(logouts[0].body, R"({"anonymous":true})");
  EXPECT_EQ(logouts[1].body, "");

  // A new anonymous registration follows once the call is over.
  ASSERT_TRUE(log_->AwaitCount("this PC's Tarn ID is ", 1));
  auto now = DaemonTestAccess::Current(*d);
  ASSERT_NE(now, nullptr);
  EXPECT_TRUE(now->anonymous);
  // The fallback gave up the old node, so this registration creates a different one.
  EXPECT_NE(now->node_id, st.node_id);
  EXPECT_TRUE(Exists(dir_ / "state.json"));
  EXPECT_TRUE(Events().Await("sync"));
  d->Stop();
}

TEST_F(DaemonLogin, LogoutInAnonymousModeWithoutANewRegistrationStartsOneItself) {
  const State st = AccountState();
  // The logout succeeds but its answer carries no new registration. Unlike the 503 case, no second
  // logout request follows; the daemon goes straight on to register anonymously.
  control_.Script("/api/v1/logout", 200, "{}");
  auto d = Make(st, MakeConfig(/*anonymous_mode=*/true));
  ASSERT_TRUE(d->Logout(ctx_));
  EXPECT_EQ(control_.Seen("/api/v1/logout").size(), 1u);
  ASSERT_TRUE(log_->AwaitCount("this PC's Tarn ID is ", 1));
  EXPECT_TRUE(DaemonTestAccess::Current(*d)->anonymous);
  d->Stop();
}

TEST_F(DaemonLogin, LogoutWhileLoggedOutOnlyRemovesLeftovers) {
  // Only a backup file is present and the daemon has no State, so there is nobody to report to the
  // server, but the file must still go.
  testing::WriteText(dir_ / "state.json.bak", "{}");
  auto d = Make(std::nullopt, MakeConfig());
  ASSERT_TRUE(d->Logout(ctx_));
  EXPECT_TRUE(SeenBesidesSyncs().empty());
  EXPECT_TRUE(StateFilesGone());
  EXPECT_EQ(log_->Lines(), std::vector<std::string>{"logged out"});
}

TEST_F(DaemonLogin, AnonymousModeRegistersAtStartAndComesUp) {
  // With nothing saved, Start alone triggers the registration, which finishes on a background
  // task.
  auto d = Make(std::nullopt, MakeConfig(/*anonymous_mode=*/true));
  ASSERT_TRUE(d->Start(ctx_));
  ASSERT_TRUE(log_->AwaitCount("this PC's Tarn ID is ", 1));
  auto now = DaemonTestAccess::Current(*d);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(log_->Count(fmt::format("this PC's Tarn ID is {}; nobody is logged in yet",
                                    control::FormatTarnID(now->tarn_id))),
            1u);
  EXPECT_EQ(now->server_url, control_.URL());
  EXPECT_TRUE(Events().Await("sync"));
  const auto seen = control_.Seen("/api/v1/register");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].Register().anonymous);
  d->Stop();
}

// A state file that cannot be read holds an identity: the service makes no new one over it
// unasked, says why in its status, and keeps the files aside. Logging out leaves it, and in
// anonymous mode the PC then registers afresh; the copies stay.
TEST_F(DaemonLogin, AnUnreadableIdentityIsNotRegisteredOver) {
  testing::WriteText(dir_ / "state.json", "{\"node_token\": 7");
  // The backup is empty, so it cannot stand in for the broken main file.
  testing::WriteText(dir_ / "state.json.bak", "");
  auto d = Make(std::nullopt, MakeConfig(/*anonymous_mode=*/true));
  ASSERT_TRUE(d->Start(ctx_));
  ASSERT_EQ(log_->Count("idle: the saved identity could not be read (state.json: "), 1u)
      << ::testing::PrintToString(log_->Lines());
  const client::Status st = d->Status();
  EXPECT_EQ(st.state, kStateNeedsLogin);
  EXPECT_TRUE(st.last_error.starts_with("This PC's identity could not be read: state.json: "))
      << st.last_error;
  EXPECT_NE(st.last_error.find(dir_ / "state.json.damaged-"), std::string::npos) << st.last_error;
  EXPECT_TRUE(st.last_error.ends_with("Log in again, or log out to start with a new one."));
  // An empty request list alone could mean that the registration had not got that far yet. That no
  // such task is running shows that none is on its way.
  EXPECT_FALSE(std::ranges::any_of(base::RunningTasks(),
                                   [](const base::TaskInfo& t) { return t.name == "tarn id"; }));
  EXPECT_TRUE(SeenBesidesSyncs().empty());
  EXPECT_EQ(testing::ReadText(dir_ / "state.json"), "{\"node_token\": 7");

  ASSERT_TRUE(d->Logout(ctx_));
  ASSERT_TRUE(log_->AwaitCount("this PC's Tarn ID is ", 1));
  EXPECT_EQ(control_.Seen("/api/v1/register").size(), 1u);
  // One copy is expected for each unreadable file, the cut-off JSON and the empty backup, hence
  // two. They must outlive the logout, which removes the originals.
  size_t kept = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir_.Path())) {
    if (f.path().filename().string().find(".damaged-") == std::string::npos) continue;
    ++kept;
    const std::string text = testing::ReadText(f.path().string());
    EXPECT_TRUE(text == "{\"node_token\": 7" || text.empty()) << f.path();
  }
  EXPECT_EQ(kept, 2u);
  d->Stop();
}

TEST_F(DaemonLogin, AnAccountLoginOverAnUnreadableIdentityStartsAfresh) {
  testing::WriteText(dir_ / "state.json", "garbage");
  auto d = Make(std::nullopt, MakeConfig());
  ASSERT_TRUE(d->Start(ctx_));
  ASSERT_FALSE(d->Status().last_error.empty());
  ASSERT_TRUE(d->Login(ctx_, control_.URL(), std::string(kEmail), std::string(kPassword), "pc1"));
  // The login replaces the complaint about the unreadable identity, so the status no longer shows
  // it.
  EXPECT_EQ(d->Status().last_error, "");
  EXPECT_EQ(LoadState(dir_.String())->device_name, "pc1");
  d->Stop();
}

// A state folder that cannot take the registration: the status says so, and every attempt
// registers the same node again (its token and key pair) until one can be saved.
TEST_F(DaemonLogin, AFolderThatCannotSaveKeepsRegisteringTheSameNode) {
  // Declared before the daemon, which keeps a pointer to it through the config, and so destroyed
  // after it.
  base::FakeClock clock;
  Config cfg = MakeConfig(/*anonymous_mode=*/true);
  cfg.clock = &clock;
  // A folder where the temporary file should go: each save fails as on a full disk.
  const std::string blocked = dir_ / "state/state.json.tmp";
  std::filesystem::create_directories(blocked);
  cfg.state_dir = dir_ / "state";
  auto d = Make(std::nullopt, cfg);
  ASSERT_TRUE(d->Start(ctx_));
  ASSERT_TRUE(log_->AwaitCount("tarn id: cannot save the state: ", 1));
  EXPECT_TRUE(d->Status().last_error.starts_with("cannot save the state: "))
      << d->Status().last_error;
  EXPECT_EQ(d->Status().state, kStateNeedsLogin);

  // The loop must already be waiting on the clock, or the advance could pass before its wait
  // begins. Five seconds bring the second attempt and ten more the third.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(5s);
  ASSERT_TRUE(log_->AwaitCount("tarn id: cannot save the state: ", 2));
  // With the obstacle gone, the next attempt can save.
  std::filesystem::remove(blocked);
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(10s);
  ASSERT_TRUE(log_->AwaitCount("this PC's Tarn ID is ", 1));

  const auto seen = control_.Seen("/api/v1/register");
  ASSERT_EQ(seen.size(), 3u);
  // The first request has no token to send. The later ones carry one although nothing reached the
  // disk, so the loop must have kept the unsaved registration in memory.
  EXPECT_FALSE(seen[0].HasKey("node_token"));
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].Register().node_token.empty()) << i;
    EXPECT_EQ(seen[i].Register().public_key, seen[0].Register().public_key) << i;
  }
  auto saved = LoadState(cfg.state_dir);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->node_id, DaemonTestAccess::Current(*d)->node_id);
  d->Stop();
}

TEST_F(DaemonLogin, LoginEndsTheAnonymousLoopBeforeItsNextAttempt) {
  base::FakeClock clock;
  Config cfg = MakeConfig(/*anonymous_mode=*/true);
  cfg.clock = &clock;
  // The first attempt fails, which leaves the loop waiting for its retry when the login arrives.
  control_.Script("/api/v1/register", 500, R"({"error":"not now"})");
  auto d = Make(std::nullopt, cfg);
  ASSERT_TRUE(d->Start(ctx_));
  ASSERT_TRUE(log_->AwaitCount("tarn id: ", 1));
  ASSERT_TRUE(clock.AwaitPending(1));

  ASSERT_TRUE(d->Login(ctx_, control_.URL(), std::string(kEmail), std::string(kPassword), ""));
  // Drops the login's own registration, so that a request seen later could only come from the old
  // loop.
  control_.Forget();
  clock.Advance(5s);
  auto anon_loop_runs = [] {
    return std::ranges::any_of(base::RunningTasks(),
                               [](const base::TaskInfo& t) { return t.name == "tarn id"; });
  };
  // Ending takes real time, which the fake clock does not measure: at most 1000 waits of 10 ms,
  // about 10 seconds.
  for (int i = 0; i < 1000 && anon_loop_runs(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(anon_loop_runs());  // the loop has ended
  // An hour is far beyond the retry delay, so a surviving loop would register again here.
  clock.Advance(1h);
  EXPECT_TRUE(SeenBesidesSyncs().empty());
  EXPECT_EQ(log_->Count("tarn id: "), 1u);
  EXPECT_FALSE(DaemonTestAccess::Current(*d)->anonymous);
  d->Stop();
}

}  // namespace
}  // namespace tarn::client
