// The sync loop against our control server in-process, on the user-space mesh.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <semaphore>

#include "internal/base/temp_dir_test.h"
#include "internal/client/control_fixture.h"
#include "internal/client/daemon.h"
#include "internal/client/daemon_testing.h"
#include "internal/client/register.h"
#include "internal/client/test_support.h"
#include "internal/client/unreachable.h"
#include "internal/control/client.h"
#include "internal/control/errors.h"
#include "internal/control/http_client.h"
#include "internal/version/version.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::ControlFixture;
using testing::kEmail;
using testing::kPassword;

TEST(Unreachable, ServerFailuresAndNetworkFailuresAreQuietAtFirst) {
  auto status = [](int code) {
    return control::StatusError{.method = "POST", .path = "/api/v1/map", .code = code}.ToError();
  };
  struct Case {
    std::string name;
    base::Error err;
    bool unreachable;
  };
  const std::vector<Case> cases = {
      {"500", status(500), true},
      {"503", status(503), true},
      {"429", status(429), true},
      {"400", status(400), false},
      {"404", status(404), false},
      {"refused token", base::Error(control::ErrUnauthorized), false},
      {"no connection", base::Errorf("{}", base::Error(control::ErrNetwork)), true},
      {"time limit", base::Error(base::ErrDeadlineExceeded), true},
      {"cut short", base::Error(base::ErrCanceled), true},
      {"a reply that does not decode", base::Error("json: bad reply"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Unreachable(c.err), c.unreachable) << c.name;
}

// Holds each sync at its start until the test lets it go, so that the test knows exactly when
// one sync has ended (the next one has started) and what time it runs at.
class SyncGate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    const int me = ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= me; });
  }
  bool AwaitStarted(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return started_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    changed_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    released_ = 1 << 30;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
};

class Sync : public testing::DaemonTest {
 protected:
  State AccountState(std::string device = "pc1", std::string folder = "") {
    Config cfg = MakeConfig();
    if (!folder.empty()) cfg.state_dir = folder;
    cfg.server_url = control_.URL();
    cfg.email = kEmail;
    cfg.password = kPassword;
    cfg.device_name = std::move(device);
    auto st = Login(ctx_, cfg);
    EXPECT_TRUE(st) << st.error().Text();
    return st ? *st : State{};
  }
  // From now on each sync waits at its start for gate_->Release().
  void Gate() {
    gate_ = std::make_unique<SyncGate>();
    rec_.on_sync = [gate = gate_.get()] { gate->Enter(); };
  }
  std::vector<testing::SeenRequest> Maps() { return control_.Seen("/api/v1/map"); }
  // Brings the daemon up, lets its first sync run to its end and holds the second at its start
  // (before its map request), so that what the test scripts next meets the second sync.
  void UpToTheSecondSync(Daemon& d) {
    ASSERT_TRUE(d.Up());
    ASSERT_TRUE(gate_->AwaitStarted(1));
    gate_->Release();
    d.WakeSync();
    ASSERT_TRUE(gate_->AwaitStarted(2));
    ASSERT_TRUE(DaemonTestAccess::LastError(d).empty()) << DaemonTestAccess::LastError(d);
  }

  // A PC of the account that uses another device's network.
  State ViaState() {
    State st = AccountState();
    st.via = 8;
    return st;
  }
  // The daemon for the State, up, with its second sync held at its start.
  std::shared_ptr<Daemon> UpWithSecondSyncHeld(const State& st) {
    Gate();
    auto d = Make(st, MakeConfig());
    UpToTheSecondSync(*d);
    return d;
  }
  // The control server gives the node another address, which its next registration brings.
  void MoveTo(const State& st, std::string ip) {
    const controlserver::TestNodeChange moved{.id = st.node_id, .ip = std::move(ip)};
    ASSERT_EQ(controlserver::testing::Call(control_.Server(), "POST", "/test/node", moved).code,
              200);
  }
  // The server refuses the node token in the held sync, which runs to its end (signing in
  // again); the next sync is held.
  void RefuseTheHeldSync(Daemon& d) {
    control_.Script("/api/v1/map", 401, R"({"error":"token refused"})");
    gate_->Release();
    d.WakeSync();
    ASSERT_TRUE(gate_->AwaitStarted(3));
  }

  ControlFixture control_;
  std::unique_ptr<SyncGate> gate_;
  const base::Context ctx_ = base::Context::Background();
};

std::string LocalClock(base::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  char buf[8] = {};
  std::strftime(buf, sizeof buf, "%H:%M", std::localtime(&secs));
  return buf;
}

TEST_F(Sync, AnUnreachableServerIsShownOnlyAfterNinetySeconds) {
  const std::string kBad = R"({"error":"that request was wrong"})";
  const std::string k400 = "control: POST /api/v1/map: 400 that request was wrong";
  struct Case {
    std::string name;
    std::vector<int> answers;  // of syncs 10 s apart; 0: the real answer
    std::vector<std::string> shown;  // last_error after each: "", "unreachable" or a text
  };
  const std::vector<Case> cases = {
      {"503 for 80 s, then answers",
       {503, 503, 503, 503, 503, 503, 503, 503, 503, 0},
       {"", "", "", "", "", "", "", "", "", ""}},
      {"503 for 100 s, then answers",
       {503, 503, 503, 503, 503, 503, 503, 503, 503, 503, 503, 0},
       {"", "", "", "", "", "", "", "", "", "unreachable", "unreachable", ""}},
      {"a 400 at once, and the 90 s count from the first 503 before it",
       {503, 400, 503, 503, 503, 503, 503, 503, 503, 503},
       {"", k400, k400, k400, k400, k400, k400, k400, k400, "unreachable"}},
      {"429 counts as unreachable; success starts afresh",
       {429, 429, 429, 429, 429, 429, 429, 429, 429, 429, 0, 503},
       {"", "", "", "", "", "", "", "", "", "unreachable", "", ""}},
  };
  const State account = AccountState();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control_.Forget();
    for (int code : c.answers) control_.Script("/api/v1/map", code, code == 0 ? "" : kBad);
    base::FakeClock clock;
    Config cfg = MakeConfig();
    cfg.clock = &clock;
    State st = account;
    st.poll_seconds = 3600;  // every sync here is woken, none is ticked
    st.node_ip = testing::NextMeshIP();
    const base::Time start = clock.Now();
    Gate();
    auto d = Make(st, cfg);
    ASSERT_TRUE(d->Up());
    std::vector<std::string> shown;
    for (size_t k = 0; k <= c.answers.size(); ++k) {
      ASSERT_TRUE(gate_->AwaitStarted(static_cast<int>(k + 1)));
      if (k > 0) shown.push_back(DaemonTestAccess::LastError(*d));  // sync k is over
      if (k == c.answers.size()) break;
      if (k > 0) clock.Advance(10s);
      d->WakeSync();  // the next sync follows this one
      gate_->Release();
    }
    const std::string unreachable =
        "Cannot reach the NEXLOR Tarn server since " + LocalClock(start) +
        ". Retrying; devices that are already connected stay connected.";
    for (std::string& s : shown) {
      if (s == unreachable) s = "unreachable";
    }
    EXPECT_EQ(shown, c.shown);
    gate_->ReleaseAll();
    d->Stop();
  }
}

TEST_F(Sync, AStoppedServerIsShownAtNinetySeconds) {
  base::FakeClock clock;
  Config cfg = MakeConfig();
  cfg.clock = &clock;
  State st = AccountState();
  st.server_url = "http://127.0.0.1:1";  // nothing listens there
  st.poll_seconds = 3600;
  Gate();
  auto d = Make(st, cfg);
  ASSERT_TRUE(d->Up());
  // Syncs at 0, 30, 60 and 90 s; each one's outcome is read when the next has started.
  for (int k = 1; k <= 5; ++k) {
    ASSERT_TRUE(gate_->AwaitStarted(k));
    if (k == 5) break;
    EXPECT_EQ(DaemonTestAccess::LastError(*d), "") << "before sync " << k;
    if (k > 1) clock.Advance(30s);
    d->WakeSync();
    gate_->Release();
  }
  EXPECT_TRUE(DaemonTestAccess::LastError(*d).starts_with("Cannot reach the NEXLOR Tarn server since "))
      << DaemonTestAccess::LastError(*d);
  gate_->ReleaseAll();
  d->Stop();
}

TEST_F(Sync, TheMapRequestTellsWhatThisPCOffers) {
  State st = AccountState();
  st.remote_on = true;
  st.backup_store.enabled = true;
  st.backup.enabled = true;
  st.backup.target = 77;
  st.services = {{.name = "web", .port = 8080}};
  auto d = Make(st, MakeConfig());
  ASSERT_TRUE(d->Up());
  ASSERT_TRUE(rec_.events->Await("escrow"));  // after a successful map request
  const auto maps = Maps();
  ASSERT_FALSE(maps.empty());
  const auto& m = maps[0];
  EXPECT_EQ(m.token, st.node_token);
  auto req = base::json::Decode<control::MapRequest>(m.body);
  ASSERT_TRUE(req) << m.body;
  ASSERT_TRUE(req->endpoints) << m.body;
  EXPECT_FALSE(req->endpoints->empty()) << m.body;  // the transport's own addresses
  EXPECT_EQ(req->version, ProgramVersion());
  EXPECT_TRUE(req->share && req->store && req->remote);
  EXPECT_EQ(req->services, st.services);
  ASSERT_TRUE(req->backup);
  EXPECT_EQ(req->backup->target, 77u);
  for (const char* absent : {"exit", "via", "pin", "antivirus", "av_done"}) {
    EXPECT_FALSE(m.HasKey(absent)) << absent << " in " << m.body;
  }
  d->Stop();
}

TEST_F(Sync, NewPeersAreAppliedAndRenamedOnesOnlyRefreshed) {
  Gate();
  auto d = Make(AccountState(), MakeConfig());
  ASSERT_TRUE(d->Up());
  ASSERT_TRUE(gate_->AwaitStarted(1));
  gate_->Release();

  base::TempDir other_dir;
  const State other = AccountState("pc2", other_dir.String());
  d->WakeSync();
  ASSERT_TRUE(gate_->AwaitStarted(2));
  gate_->Release();
  d->WakeSync();
  ASSERT_TRUE(gate_->AwaitStarted(3));  // the second sync is over
  EXPECT_EQ(log_->Count("sync: peer list changed (1 peers)"), 1u);
  EXPECT_EQ(DaemonTestAccess::MeshOf(*d)->bind->PeerPath(other.node_id), "searching");
  ASSERT_EQ(DaemonTestAccess::Peers(*d).size(), 1u);
  EXPECT_EQ(DaemonTestAccess::Peers(*d)[0].name, "pc2");
  EXPECT_EQ(LoadState(dir_.String())->peers.size(), 1u);  // saved

  ASSERT_TRUE(control::NewClient(control_.URL()).Rename(ctx_, other.node_token, "pc2-renamed"));
  gate_->Release();
  d->WakeSync();
  ASSERT_TRUE(gate_->AwaitStarted(4));  // the third sync is over
  EXPECT_EQ(DaemonTestAccess::Peers(*d)[0].name, "pc2-renamed");
  EXPECT_EQ(log_->Count("sync: peer list changed"), 1u);
  gate_->ReleaseAll();
  d->Stop();
}

// The control server's count of wrong PINs typed for this PC by its Tarn ID goes into the
// log when it rises, and once: the same count again is no news.
TEST_F(Sync, WrongPINsTypedForThisPCAreLoggedWhenTheyRise) {
  const State st = AccountState();
  auto d = UpWithSecondSyncHeld(st);
  auto answer = control::NewClient(control_.URL())
                    .Map(ctx_, st.node_token, control::MapRequest{.version = "1.0.0"});
  ASSERT_TRUE(answer) << answer.error().Text();
  answer->wrong_pins = 3;
  control_.Script("/api/v1/map", 200, base::json::Encode(*answer), 2);
  for (int sync = 3; sync <= 4; ++sync) {
    gate_->Release();
    d->WakeSync();
    ASSERT_TRUE(gate_->AwaitStarted(sync));
  }
  EXPECT_EQ(log_->Count("remote desktop: 3 wrong PINs were typed for this PC by its Tarn ID"), 1u);
  gate_->ReleaseAll();
  d->Stop();
}

TEST_F(Sync, ThreeWakesDuringOneSyncMakeOneMoreSync) {
  Gate();
  auto d = Make(AccountState(), MakeConfig());
  ASSERT_TRUE(d->Up());
  ASSERT_TRUE(gate_->AwaitStarted(1));
  for (int i = 0; i < 3; ++i) d->WakeSync();
  gate_->Release();
  ASSERT_TRUE(gate_->AwaitStarted(2));
  EXPECT_FALSE(DaemonTestAccess::TakeWake(*d));  // nothing more is pending
  gate_->ReleaseAll();
  d->Stop();
}

// A sync whose State cannot be saved says so in the status (the file may lack what the server
// now holds for this PC); the next sync that saves clears it.
TEST_F(Sync, AStateThatCannotBeSavedIsShownUntilASyncSavesIt) {
  auto d = UpWithSecondSyncHeld(AccountState());
  const std::string blocked = dir_ / "state.json.tmp";
  std::filesystem::create_directories(blocked);  // the write fails as on a full disk
  gate_->Release();
  d->WakeSync();
  ASSERT_TRUE(gate_->AwaitStarted(3));
  EXPECT_TRUE(DaemonTestAccess::LastError(*d).starts_with("cannot save the state: "))
      << DaemonTestAccess::LastError(*d);
  std::filesystem::remove(blocked);
  gate_->Release();
  d->WakeSync();
  ASSERT_TRUE(gate_->AwaitStarted(4));
  EXPECT_EQ(DaemonTestAccess::LastError(*d), "");
  gate_->ReleaseAll();
  d->Stop();
}

// Signing in again when the new State cannot be saved: the PC goes on with it from memory (the
// old token is gone at the server), and the status says that it cannot save the state.
TEST_F(Sync, ARegistrationThatCannotBeSavedServesFromMemory) {
  const State st = AccountState();
  auto d = UpWithSecondSyncHeld(st);
  std::filesystem::create_directories(dir_ / "state.json.tmp");  // as on a full disk
  RefuseTheHeldSync(*d);
  const auto now = DaemonTestAccess::Current(*d);
  EXPECT_NE(now->node_token, st.node_token);
  EXPECT_EQ(now->node_id, st.node_id);
  EXPECT_TRUE(DaemonTestAccess::LastError(*d).starts_with("cannot save the state: "))
      << DaemonTestAccess::LastError(*d);
  std::filesystem::remove(dir_ / "state.json.tmp");
  gate_->Release();
  d->WakeSync();
  ASSERT_TRUE(gate_->AwaitStarted(4));  // the sync with the new token saves it
  EXPECT_EQ(DaemonTestAccess::LastError(*d), "");
  EXPECT_EQ(LoadState(dir_.String())->node_token, now->node_token);
  gate_->ReleaseAll();
  d->Stop();
}

// Each registration gives a new relay token, but the same node with the same address is no
// new identity: the mesh, and what runs on it, stays as it is.
TEST_F(Sync, ARefusedTokenSignsTheSameNodeInAgainAndKeepsTheMesh) {
  const State st = ViaState();
  auto d = UpWithSecondSyncHeld(st);
  auto before = DaemonTestAccess::MeshOf(*d);
  control_.Forget();
  RefuseTheHeldSync(*d);
  EXPECT_EQ(log_->Count("sync: control: unauthorized: token refused; signing in again"), 1u);
  const auto registers = control_.Seen("/api/v1/register");
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0].Register().node_token, st.node_token);  // the node token alone
  EXPECT_EQ(registers[0].Register().email, "");
  EXPECT_EQ(registers[0].Register().password, "");

  const auto now = DaemonTestAccess::Current(*d);
  EXPECT_NE(now->node_token, st.node_token);
  EXPECT_NE(now->relay_token, st.relay_token);
  EXPECT_EQ(DaemonTestAccess::MeshOf(*d), before);
  EXPECT_EQ(log_->Count("identity changed"), 0u);
  EXPECT_EQ(Events().Count("via down, sync running"), 0u);
  EXPECT_EQ(Events().Count("mesh down"), 0u);
  const base::Time synced = DaemonTestAccess::LastSync(*d);
  gate_->Release();
  d->WakeSync();
  ASSERT_TRUE(gate_->AwaitStarted(4));
  EXPECT_GT(DaemonTestAccess::LastSync(*d), synced);  // the next sync succeeds with the new client
  EXPECT_EQ(DaemonTestAccess::LastError(*d), "");
  gate_->ReleaseAll();
  d->Stop();
}

// A registration that gives the node another address is a new identity: the mesh is built
// afresh, with via taken off the old adapter first and put back on the new one.
TEST_F(Sync, ANewAddressRebuildsTheMeshAndPutsViaBack) {
  const State st = ViaState();
  auto d = UpWithSecondSyncHeld(st);
  auto before = DaemonTestAccess::MeshOf(*d);
  ASSERT_EQ(Events().Count("via up"), 1u);
  MoveTo(st, "100.64.0.99");
  RefuseTheHeldSync(*d);
  EXPECT_EQ(log_->Count(fmt::format("identity changed (node {}, ip 100.64.0.99); restarting engine",
                                    st.node_id)),
            1u);
  const auto after = DaemonTestAccess::MeshOf(*d);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->node_ip.String(), "100.64.0.99");
  const std::vector<std::string> events = Events().All();
  const auto down = std::ranges::find(events, "via down, sync running");
  ASSERT_NE(down, events.end());
  EXPECT_NE(std::find(down, events.end(), "mesh down"), events.end());
  EXPECT_EQ(std::count(down, events.end(), "via up"), 1) << ::testing::PrintToString(events);
  EXPECT_TRUE(DaemonTestAccess::SyncRunning(*d));
  gate_->ReleaseAll();
  d->Stop();
}

// A switch made after a sync took its State, while the PC signs in again, stays: the new
// State carries over the choices as they are when it becomes current, and the next map
// request tells the server.
TEST_F(Sync, ASwitchMadeWhileThePCSignsInAgainIsKept) {
  Gate();
  auto d = Make(AccountState(), MakeConfig());
  UpToTheSecondSync(*d);
  control_.Script("/api/v1/map", 401, R"({"error":"token refused"})");
  ASSERT_TRUE(DaemonTestAccess::ChangeState(*d, [](State& s) { s.share_off = true; }));
  control_.Forget();
  gate_->Release();
  d->WakeSync();
  ASSERT_TRUE(gate_->AwaitStarted(3));  // the re-registration's sync is over
  ASSERT_EQ(control_.Seen("/api/v1/register").size(), 1u);
  EXPECT_TRUE(DaemonTestAccess::Current(*d)->share_off);
  gate_->Release();
  d->WakeSync();
  ASSERT_TRUE(gate_->AwaitStarted(4));
  const auto maps = Maps();
  ASSERT_FALSE(maps.empty());
  EXPECT_FALSE(maps.back().HasKey("share")) << maps.back().body;
  gate_->ReleaseAll();
  d->Stop();
}

TEST_F(Sync, ARestartThatCannotBringTheMeshBackLeavesTheDaemonFullyDown) {
  Config cfg = MakeConfig();
  auto userspace = cfg.tun_factory;
  auto made = std::make_shared<std::atomic<int>>(0);
  cfg.tun_factory = [userspace, made](const net::Prefix& p, int64_t mtu) -> base::Result<engine::TUN> {
    if (++*made == 2) return base::Fail(base::Error("no adapter this time"));
    return userspace(p, mtu);
  };
  const State st = AccountState();
  Gate();
  auto d = Make(st, cfg);
  UpToTheSecondSync(*d);
  MoveTo(st, "100.64.0.99");  // a new identity on the mesh, so it is built afresh
  control_.Script("/api/v1/map", 401, R"({"error":"token refused"})");
  gate_->ReleaseAll();
  for (int i = 0; i < 1000 && DaemonTestAccess::SyncRunning(*d); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(DaemonTestAccess::SyncRunning(*d));
  EXPECT_EQ(DaemonTestAccess::MeshOf(*d), nullptr);
  EXPECT_EQ(DaemonTestAccess::LastError(*d),
            "control: unauthorized: token refused (re-register failed: create tun: no adapter "
            "this time)");
  ASSERT_TRUE(d->Up());  // the user brings it up again
  EXPECT_NE(DaemonTestAccess::MeshOf(*d), nullptr);
  EXPECT_TRUE(DaemonTestAccess::SyncRunning(*d));
  d->Stop();
}

TEST_F(Sync, AFailedReRegistrationIsShownAndTheMeshStaysUp) {
  Gate();
  auto d = Make(AccountState(), MakeConfig());
  UpToTheSecondSync(*d);
  control_.Script("/api/v1/map", 401, R"({"error":"token refused"})");
  control_.Script("/api/v1/register", 401, R"({"error":"this device is gone"})");
  gate_->Release();
  const std::string want =
      "control: unauthorized: token refused (re-register failed: control: unauthorized: this "
      "device is gone)";
  for (int i = 0; i < 1000 && DaemonTestAccess::LastError(*d) != want; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(DaemonTestAccess::LastError(*d), want);
  EXPECT_NE(DaemonTestAccess::MeshOf(*d), nullptr);
  EXPECT_TRUE(DaemonTestAccess::SyncRunning(*d));
  gate_->ReleaseAll();
  d->Stop();
}

TEST_F(Sync, AnAccountPCRemovedFromItsAccountKeepsATarnIDInAnonymousMode) {
  State st = AccountState();
  st.exit = {.id = 4, .country_code = "DE", .city = "Berlin"};
  st.backup.enabled = true;
  st.backup.folders = {"/home"};
  st.backup_store.enabled = true;
  st.last_backup = BackupResult{.ok = true, .files = 3};
  st.via = 8;
  st.share_off = true;
  st.remote_on = true;
  st.remote_unattended = {{.key = "k", .name = "helper"}};
  st.update.automatic = true;
  ASSERT_TRUE(st.Save(dir_.String()));
  Config cfg = MakeConfig();
  cfg.anonymous = true;
  Gate();
  auto d = Make(st, cfg);
  UpToTheSecondSync(*d);
  // The account's owner removes this PC: its token and its node are gone at the server.
  ASSERT_TRUE(control::NewClient(control_.URL()).Logout(ctx_, st.node_token));
  gate_->ReleaseAll();
  ASSERT_TRUE(log_->AwaitCount("this PC was removed from its account (control: unauthorized: ", 1));
  ASSERT_TRUE(log_->AwaitCount("identity changed (node ", 1));
  auto now = DaemonTestAccess::Current(*d);
  ASSERT_NE(now, nullptr);
  EXPECT_TRUE(now->anonymous);
  EXPECT_EQ(now->device_name, "pc1");
  EXPECT_EQ(now->private_key, st.private_key);
  EXPECT_TRUE(now->update.automatic);
  EXPECT_EQ(now->exit, st.exit);
  EXPECT_TRUE(now->share_off);
  EXPECT_TRUE(now->remote_on);
  ASSERT_TRUE(now->last_backup);
  EXPECT_EQ(now->last_backup->files, 3);
  EXPECT_FALSE(now->backup.enabled);  // what an anonymous PC cannot have goes
  EXPECT_FALSE(now->backup_store.enabled);
  EXPECT_EQ(now->via, 0u);
  EXPECT_TRUE(now->remote_unattended.empty());
  EXPECT_TRUE(now->services.empty());
  EXPECT_FALSE(now->file_share_on);
  d->Stop();
}

}  // namespace
}  // namespace tarn::client
