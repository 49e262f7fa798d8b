/*
 * Checks what the daemon reports about itself, by comparing whole JSON records and by probing the
 * functions that derive single values. The record tests build a State, start a Daemon on a fake
 * clock, take its status and pass a normalised copy to an exact text comparison. The state word,
 * peer status and backup report are tested as plain functions on hand-made input, with no daemon.
 * The rename tests sign in against a scripted control server and a temporary state directory, so
 * that requests, memory and disk can be compared.
 */
#include "internal/client/status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/base/temp_dir_test.h"
#include "internal/client/backup/report.h"
#include "internal/client/control_fixture.h"
#include "internal/client/daemon.h"
#include "internal/client/daemon_testing.h"
#include "internal/client/peer_status.h"
#include "internal/client/register.h"
#include "internal/client/test_support.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::LogRecorder;
using testing::MeshState;

// Fills every key byte with the seed, so equal seeds give equal keys and a test can rebuild the
// same key elsewhere. Only the low eight bits count: 8 and 264 would give one key.
std::string Key(int seed) {
  keys::KeyBytes b{};
  b.fill(static_cast<uint8_t>(seed));
  return keys::PublicKey(b).String();
}

// Shared ground for the tests that need a daemon: fixed time zone, hand-driven clock, recorded log
// and userspace mesh.
class StatusRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // Times are written in the local zone; fix it so the golden texts hold anywhere.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // The config points at the fixture's own clock, so a daemon built from it must not outlive the
  // test body. The userspace mesh is why the expected record names its interface "userspace".
  Config MakeConfig() {
    Config cfg;
    cfg.log = log_->Fn();
    cfg.clock = &clock_;
    testing::UserspaceMesh(cfg);
    return cfg;
  }
  // The record as JSON, with what differs between machines and runs put to fixed values: the
  // version, the host name, this machine's addresses, and the bytes of the first handshakes
  // that the engine may have sent already.
  static std::string Golden(client::Status s) {
    // The record is taken by value, so these overwrites never reach the caller's copy.
    s.version = "1.2.3";
    s.hostname = "pc1";
    // Replaced only when there are some: an empty list has to stay empty, because its key is then
    // left out of the JSON, and filling it in would hide a daemon that wrongly reports addresses.
    if (!s.endpoints.empty()) s.endpoints = {"198.51.100.7:41641", "192.168.1.7:41641"};
    for (PeerStatus& p : s.peers) p.tx_bytes = 0;
    return base::json::Encode(s, {.indent = 2});
  }

  // Stands still unless a test advances it, which is what lets the expected texts hold exact
  // times, such as a peer last seen one minute before `since`.
  base::FakeClock clock_;
  std::shared_ptr<LogRecorder> log_ = LogRecorder::Make();
};

// Compared character by character, so key order and the two-space indent count too. An empty
// `peers` and an unset `services` are written as null, while empty fields marked kOmitEmpty, such
// as email, exit and via, have no key at all.
constexpr std::string_view kIdle = R"({
  "version": "1.2.3",
  "state": "needs_login",
  "logged_in": false,
  "running": false,
  "since": "0001-01-01T00:00:00Z",
  "relay_connected": false,
  "public_addr": "",
  "server_url": "",
  "node": {
    "id": 0,
    "name": "",
    "ip": "",
    "public_key": "",
    "os": "",
    "online": false,
    "last_seen": "0001-01-01T00:00:00Z",
    "exit_node": false,
    "backup_store": false,
    "share_net": false,
    "remote": false
  },
  "network": {
    "id": 0,
    "name": "",
    "cidr": ""
  },
  "interface": "",
  "peers": null,
  "last_sync": "0001-01-01T00:00:00Z",
  "share": {
    "enabled": false,
    "flows": 0,
    "total": 0,
    "rx_bytes": 0,
    "tx_bytes": 0
  },
  "hostname": "pc1",
  "internet_at": "0001-01-01T00:00:00Z",
  "update": {
    "current": "1.2.3",
    "available": false,
    "supported": false,
    "auto": false,
    "checked_at": "0001-01-01T00:00:00Z",
    "downloading": false,
    "downloaded": 0,
    "size": 0,
    "installing": false
  },
  "remote": {
    "enabled": false,
    "ready": false,
    "active": 0,
    "signin": false
  },
  "services": null,
  "file_share": {
    "supported": true,
    "enabled": false
  }
})";

TEST_F(StatusRecord, AFreshInstallWithoutState) {
  auto d = Daemon::New(std::nullopt, MakeConfig());
  client::Status s = d->Status();
  // Golden leaves this second copy of the version alone, so each golden test sets it by hand.
  s.update.current = "1.2.3";  // the program version, as `version`
  EXPECT_EQ(Golden(s), kIdle);
}

// The same record with a signed-in PC, two peers and one service. Neither the relay nor a public
// address is known and both paths are still "searching", hence "connecting" although the mesh
// runs.
constexpr std::string_view kWithPeers = R"({
  "version": "1.2.3",
  "state": "connecting",
  "logged_in": true,
  "running": true,
  "since": "2025-12-18T00:00:00Z",
  "relay_connected": false,
  "public_addr": "",
  "endpoints": [
    "198.51.100.7:41641",
    "192.168.1.7:41641"
  ],
  "server_url": "http://127.0.0.1:9/",
  "email": "ann@example.com",
  "node": {
    "id": 7,
    "name": "pc1",
    "ip": "100.64.200.1",
    "public_key": "",
    "os": "linux",
    "online": false,
    "last_seen": "0001-01-01T00:00:00Z",
    "exit_node": false,
    "backup_store": false,
    "share_net": false,
    "remote": false,
    "tarn_id": "123 456 789"
  },
  "network": {
    "id": 1,
    "name": "home",
    "cidr": "100.64.0.0/10"
  },
  "interface": "userspace",
  "peers": [
    {
      "id": 8,
      "name": "office",
      "ip": "100.64.200.2",
      "public_key": "CAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg=",
      "os": "linux",
      "online": true,
      "last_seen": "2025-12-17T23:59:00Z",
      "exit_node": false,
      "backup_store": false,
      "share_net": true,
      "remote": false,
      "endpoints": [
        "203.0.113.8:41641"
      ],
      "tarn_id": "987654321",
      "last_handshake": "0001-01-01T00:00:00Z",
      "rx_bytes": 0,
      "tx_bytes": 0,
      "connected": false,
      "path": "searching"
    },
    {
      "id": 9,
      "name": "broken",
      "ip": "100.64.200.3",
      "public_key": "not a key",
      "os": "",
      "online": false,
      "last_seen": "0001-01-01T00:00:00Z",
      "exit_node": false,
      "backup_store": false,
      "share_net": false,
      "remote": false,
      "last_handshake": "0001-01-01T00:00:00Z",
      "rx_bytes": 0,
      "tx_bytes": 0,
      "connected": false,
      "path": "searching"
    }
  ],
  "last_sync": "0001-01-01T00:00:00Z",
  "share": {
    "enabled": true,
    "flows": 0,
    "total": 0,
    "rx_bytes": 0,
    "tx_bytes": 0
  },
  "hostname": "pc1",
  "internet_at": "0001-01-01T00:00:00Z",
  "update": {
    "current": "1.2.3",
    "available": false,
    "supported": false,
    "auto": true,
    "checked_at": "0001-01-01T00:00:00Z",
    "downloading": false,
    "downloaded": 0,
    "size": 0,
    "installing": false
  },
  "remote": {
    "enabled": true,
    "ready": false,
    "active": 0,
    "signin": false,
    "pin": "123456"
  },
  "services": [
    {
      "name": "web",
      "port": 8080,
      "scheme": "http",
      "address": "http://100.64.200.1:8080/",
      "flows": 0,
      "total": 0
    }
  ],
  "file_share": {
    "supported": true,
    "enabled": false
  },
  "backup_alert": "2025-12-01"
})";

TEST_F(StatusRecord, AConnectingPCWithPeers) {
  State st = MeshState();
  st.email = "ann@example.com";
  st.node_ip = "100.64.200.1";
  // Stored as plain digits but shown for this PC in groups of three, "123 456 789". A peer's id is
  // passed on as it came, so "987654321" stays ungrouped below.
  st.tarn_id = "123456789";
  st.update.automatic = true;
  st.remote_on = true;
  st.services = {{.name = "web", .port = 8080, .scheme = "http"}};
  // The record's backup_alert carries the alert's `first` value, not its level.
  st.last_backup = BackupResult{.alert = backup::Alert{.level = "ransomware", .first = "2025-12-01"}};
  // The second peer's key does not parse. It must still be listed, with zero counters, rather than
  // vanish or stop the mesh from coming up.
  st.peers = {{.id = 8, .name = "office", .ip = "100.64.200.2", .public_key = Key(8), .os = "linux",
               .online = true, .last_seen = clock_.Now() - 1min, .share_net = true,
               .endpoints = {"203.0.113.8:41641"}, .tarn_id = "987654321"},
              {.id = 9, .name = "broken", .ip = "100.64.200.3", .public_key = "not a key"}};
  auto d = Daemon::New(st, MakeConfig());
  ASSERT_TRUE(d->Up()) << DaemonTestAccess::LastError(*d);
  client::Status s = d->Status();
  s.update.current = "1.2.3";
  // Checked before the next line replaces it, since a random PIN could never match a fixed text.
  EXPECT_EQ(s.remote.pin.size(), 6u);  // a fresh random PIN while remote control is on
  s.remote.pin = "123456";
  EXPECT_EQ(Golden(s), kWithPeers);
  d->Stop();
}

TEST_F(StatusRecord, AfterDownThePeersStayListedWithoutPaths) {
  State st = MeshState();
  st.peers = {{.id = 8, .ip = "100.64.200.2", .public_key = Key(8)}};
  auto d = Daemon::New(st, MakeConfig());
  ASSERT_TRUE(d->Up());
  const base::Time since = d->Status().since;
  // Moves time on before Down; otherwise a `since` restarted by Down would equal the old one and
  // the check below would prove nothing.
  clock_.Advance(1h);
  d->Down();
  const client::Status s = d->Status();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.interface_name, "");
  EXPECT_EQ(s.since, since);
  ASSERT_EQ(s.peers.size(), 1u);
  // Empty means no mesh, as opposed to "searching", which is what a peer without a path shows
  // while the mesh is up.
  EXPECT_EQ(s.peers[0].path, "");
  EXPECT_FALSE(s.peers[0].connected);
  EXPECT_TRUE(s.endpoints.empty());
  d->Stop();
}

TEST_F(StatusRecord, AnAnonymousPCWithTheMeshUpStillNeedsALogin) {
  State st = MeshState();
  // An anonymous PC has an id and a running mesh but no account, so `running` and `logged_in`
  // differ here.
  st.anonymous = true;
  st.tarn_id = "123456789";
  auto d = Daemon::New(st, MakeConfig());
  ASSERT_TRUE(d->Up());
  const client::Status s = d->Status();
  EXPECT_EQ(s.state, "needs_login");
  EXPECT_FALSE(s.logged_in);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.node.tarn_id, "123 456 789");
  EXPECT_TRUE(s.services && s.services->empty());  // a list, empty: nothing is shared
  d->Stop();
}

// Sign-in is decided first, then whether the mesh runs, and only then what is reachable. With no
// peers there is nothing to wait for, so the word is "connected" at once.
TEST(StateWord, FromSignInMeshPathsAndAddresses) {
  auto with = [](bool relay, std::string public_addr, std::vector<std::string> paths) {
    client::Status s{.relay_connected = relay, .public_addr = std::move(public_addr)};
    for (auto& p : paths) s.peers.push_back({.path = std::move(p)});
    return s;
  };
  struct Case {
    std::string name;
    client::Status s;
    bool signed_in, running;
    std::string want;
  };
  // The first row has a live relay and still needs a login. In the last row a peer's path says
  // "relay" but relay_connected is false, and that path alone does not count as connected.
  const std::vector<Case> cases = {
      {"no identity or anonymous", with(true, "", {}), false, true, "needs_login"},
      {"mesh down", with(false, "", {}), true, false, "disconnected"},
      {"no other node", with(false, "", {}), true, true, "connected"},
      {"the relay answers", with(true, "", {"searching"}), true, true, "connected"},
      {"a peer reached directly", with(false, "", {"searching", "direct 1.2.3.4:5"}), true, true,
       "connected"},
      {"the public address is known", with(false, "1.2.3.4:5", {"searching"}), true, true,
       "connected"},
      {"nothing yet", with(false, "", {"searching", "relay"}), true, true, "connecting"},
  };
  for (const Case& c : cases) EXPECT_EQ(StateWord(c.s, c.signed_in, c.running), c.want) << c.name;
}

// The handshake's age is measured on the monotonic clock: the wall time shown beside it says
// nothing of its age once the wall clock was set an hour forward (or back).
TEST(PeerStatusOf, CountersAndHandshakeFromTheEngineByKey) {
  const base::MonoTime now = base::MonoTime{} + 100000h;
  // One hour behind the monotonic reading on purpose: an age computed from this value would be
  // 3600 s, and even the fresh handshake would look stale.
  const base::Time shown = base::Time{} + 100000h - 1h;
  const control::Node node{.id = 8, .public_key = Key(8)};
  // The same bytes as Key(8), so the map entry is found once the node's key text is parsed.
  keys::KeyBytes b{};
  b.fill(8);
  auto engine_with = [&](base::Duration age) {
    std::map<keys::PublicKey, engine::PeerStatus> m;
    m[keys::PublicKey(b)] = {
        .last_handshake = shown, .last_handshake_mono = now - age, .rx_bytes = 5, .tx_bytes = 6};
    return m;
  };
  // One second either side of the 180 s limit.
  const auto fresh = engine_with(179s), stale = engine_with(181s);
  EXPECT_TRUE(PeerStatusOf(node, &fresh, "relay", now).connected);
  EXPECT_FALSE(PeerStatusOf(node, &stale, "relay", now).connected);
  // A stale handshake only clears `connected`; the counters and the path given by the caller are
  // still reported.
  const PeerStatus got = PeerStatusOf(node, &stale, "relay", now);
  EXPECT_EQ(got.rx_bytes, 5u);
  EXPECT_EQ(got.tx_bytes, 6u);
  EXPECT_EQ(got.path, "relay");
  // Unknown to the engine, a key that does not parse, no engine: zero and not connected.
  std::map<keys::PublicKey, engine::PeerStatus> none;
  control::Node bad = node;
  bad.public_key = "x";
  // The bad key is paired with a map that does hold a fresh entry, so zeros there show that the
  // lookup failed, not that the map was empty.
  for (const PeerStatus& p : {PeerStatusOf(node, &none, "", now), PeerStatusOf(bad, &fresh, "", now),
                              PeerStatusOf(node, nullptr, "", now)}) {
    EXPECT_FALSE(p.connected);
    EXPECT_EQ(p.rx_bytes, 0u);
    EXPECT_TRUE(base::IsZero(p.last_handshake));
  }
}

TEST(BackupReport, OnlyWhileBackupIsOnWithoutAcknowledgedRansomwareAlerts) {
  State st;
  EXPECT_FALSE(BackupReportOf(st));
  // Switching backup on is enough for a report: before the first run it holds the target and a
  // zero time.
  st.backup.enabled = true;
  st.backup.target = 12;
  auto r = BackupReportOf(st);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, 12u);
  EXPECT_TRUE(base::IsZero(r->time));  // no run yet
  st.last_backup = BackupResult{.ok = true, .files = 4, .checked = true, .lock_days = 14};
  st.last_backup->alert = backup::Alert{.level = "ransomware", .first = "s1", .reasons = {"why"}};
  r = BackupReportOf(st);
  EXPECT_EQ(r->files, 4);
  EXPECT_EQ(r->alert, "ransomware");
  EXPECT_EQ(r->alert_reasons, std::vector<std::string>{"why"});
  ASSERT_NE(OpenAlert(st), nullptr);
  // Acknowledging goes by the alert's `first` value, here "s1". It closes the alert and blanks it
  // in the report, while last_backup keeps it.
  st.backup.acked = {"s1"};
  EXPECT_EQ(OpenAlert(st), nullptr);
  EXPECT_EQ(BackupReportOf(st)->alert, "");
  // An antivirus finding is no ransomware alert to open, but the report carries it, also
  // when its name happens to be among the acknowledged ones.
  st.last_backup->alert->level = "threat";
  // "s1" is still acknowledged at this point, yet the finding stays in the report: acknowledgement
  // silences only the ransomware level.
  EXPECT_EQ(OpenAlert(st), nullptr);
  EXPECT_EQ(BackupReportOf(st)->alert, "threat");
  EXPECT_EQ(BackupReportOf(st)->alert_reasons, std::vector<std::string>{"why"});
}

class Renaming : public ::testing::Test {
 protected:
  base::TempDir dir_;
  testing::ControlFixture control_;
};

TEST_F(Renaming, TrimsTheNameAsksTheServerFirstAndSaves) {
  Config cfg;
  cfg.state_dir = dir_.String();
  cfg.server_url = control_.URL();
  cfg.email = testing::kEmail;
  cfg.password = testing::kPassword;
  auto st = Login(base::Context::Background(), cfg);
  ASSERT_TRUE(st);
  auto d = Daemon::New(*st, cfg);
  const base::Context ctx = base::Context::Background();
  // Drops the requests made by the sign-in, so the emptiness check below speaks of the renames
  // alone.
  control_.Forget();
  // One character over the limit, a name that trims to nothing, and an empty one.
  for (const std::string& bad : {std::string(65, 'a'), std::string("   "), std::string()}) {
    auto r = d->Rename(ctx, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "a device name has 1 to 64 characters");
  }
  EXPECT_TRUE(control_.Seen().empty());  // refused before any request
  ASSERT_TRUE(d->Rename(ctx, "  kitchen  "));
  EXPECT_EQ(d->Status().node.name, "kitchen");
  // Read back from disk, so the new name would survive a restart.
  EXPECT_EQ(LoadState(dir_.String())->device_name, "kitchen");
  ASSERT_EQ(control_.Seen("/api/v1/rename").size(), 1u);
  EXPECT_EQ(control_.Seen("/api/v1/rename")[0].body, R"({"name":"kitchen"})");
  // Exactly 64 characters is still allowed. This also becomes the name that the refused rename
  // below must leave in place.
  EXPECT_TRUE(d->Rename(ctx, std::string(64, 'b')));

  // The server's refusal must fail the whole rename: the local name changes only after the server
  // has agreed.
  control_.Script("/api/v1/rename", 400, R"({"error":"no"})");
  EXPECT_FALSE(d->Rename(ctx, "garden"));
  EXPECT_EQ(d->Status().node.name, std::string(64, 'b'));  // unchanged

  // Without a State there is no device to rename, and the caller gets an error it can tell apart
  // from a bad name.
  auto none = Daemon::New(std::nullopt, cfg);
  EXPECT_TRUE(base::Is(none->Rename(ctx, "x").error(), ErrNotLoggedIn));
}

}  // namespace
}  // namespace tarn::client
