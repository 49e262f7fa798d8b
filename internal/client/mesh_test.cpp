// Bringing the mesh up and down through the daemon, on the user-space adapter.
#include "internal/client/mesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "internal/base/temp_dir_test.h"
#include "internal/client/daemon_testing.h"
#include "internal/client/test_support.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::LogRecorder;
using testing::MeshState;

// Answers every netsh command with a refusal, as netsh does for an adapter it cannot find.
class RefusingNetsh : public netcfg::Netsh {
 public:
  netcfg::NetshResult Run(const base::Context&, const std::vector<std::string>& args) override {
    commands.push_back(args);
    return {.error = base::Error("exit status 1"), .output = "The interface was not found.\r\n"};
  }
  std::vector<std::vector<std::string>> commands;
};

std::multiset<std::string> TaskNames() {
  std::multiset<std::string> out;
  for (const base::TaskInfo& t : base::RunningTasks()) out.insert(t.name);
  return out;
}

// Waits until the running tasks are those of `before` (tasks may take a moment to return).
bool BackTo(const std::multiset<std::string>& before) {
  for (int i = 0; i < 500; ++i) {
    if (TaskNames() == before) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string AllNames(const std::multiset<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + "; ";
  return out;
}

using MeshBringUp = testing::DaemonTest;

TEST_F(MeshBringUp, EachFailureLeavesNothingRunningAndSaysWhy) {
  const std::string bad_ip = net::ParseAddr("100.64.0.300").error().Text();
  const std::string bad_cidr = net::ParsePrefix("100.64.0.0").error().Text();
  struct Case {
    std::string name;
    std::function<void(State&, Config&)> change;
    bool refuse_netsh = false;
    std::function<std::string(const State&)> want;
  };
  const std::vector<Case> cases = {
      {"no key", [](State& st, Config&) { st.private_key.clear(); }, false,
       [](const State&) { return "invalid private key in state; log in again"; }},
      {"a key that is no key", [](State& st, Config&) { st.private_key = "AAAA"; }, false,
       [](const State&) { return "invalid private key in state; log in again"; }},
      {"bad address", [](State& st, Config&) { st.node_ip = "100.64.0.300"; }, false,
       [&](const State&) { return "node ip: " + bad_ip; }},
      {"bad prefix", [](State& st, Config&) { st.network_cidr = "100.64.0.0"; }, false,
       [&](const State&) { return "network cidr: " + bad_cidr; }},
      {"the adapter cannot be made",
       [](State&, Config& cfg) {
         cfg.tun_factory = [](const net::Prefix&, int64_t) -> base::Result<engine::TUN> {
           return base::Fail(base::Error("no TUN device here"));
         };
       },
       false, [](const State&) { return "create tun: no TUN device here"; }},
      {"the engine refuses the key",
       [](State& st, Config&) { st.private_key = keys::PrivateKey().String(); }, false,
       [](const State&) { return "engine: private key required"; }},
      {"the adapter cannot be configured", [](State&, Config& cfg) { cfg.skip_netcfg = false; },
       true,
       [](const State& st) {
         return fmt::format(
             "configure userspace: netsh interface ipv4 set address name=userspace "
             "source=static addr={} mask=255.192.0.0 gateway=none: exit status 1: The interface "
             "was not found.",
             st.node_ip);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State st = MeshState();
    Config cfg = MakeConfig();
    c.change(st, cfg);
    auto netsh = std::make_shared<RefusingNetsh>();
    const auto before = TaskNames();
    auto d = Make(st, cfg, c.refuse_netsh ? netsh : nullptr);
    auto r = d->Up();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want(st));
    EXPECT_EQ(DaemonTestAccess::LastError(*d), c.want(st));
    EXPECT_EQ(DaemonTestAccess::MeshOf(*d), nullptr);
    EXPECT_FALSE(DaemonTestAccess::SyncRunning(*d));
    EXPECT_EQ(rec_.events->Count("mesh up"), 0u);
    EXPECT_TRUE(BackTo(before)) << AllNames(TaskNames());
    // The adapter was closed: its address is free again.
    if (auto ip = net::ParseAddr(st.node_ip)) {
      auto again = engine::NewNetstackTUN(*ip, 1280);
      EXPECT_TRUE(again) << again.error().Text();
      if (again) (void)again->adapter->Close();
    }
    d->Stop();
    rec_.events = std::make_shared<testing::Events>();
  }
}

TEST_F(MeshBringUp, RelayIsUsedOnlyWithAnAddressThatResolvesAndASixteenByteToken) {
  const std::string token(32, 'a');
  struct Case {
    std::string addr;
    std::string token;
    std::string want_up_tail;  // after "direct peer-to-peer"
    std::string want_log;      // a line before the up line; empty: none
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:3478", token, " with relay fallback 127.0.0.1:3478", ""},
      {"[::ffff:127.0.0.1]:3478", token, " with relay fallback 127.0.0.1:3478", ""},
      {"127.0.0.1:3478", token.substr(1), "", ""},  // 31 digits: no relay, no message
      {"127.0.0.1:3478", std::string(32, 'g'), "", ""},
      {"", token, "", ""},
      {"no such relay:3478", token, "",
       "relay address \"no such relay:3478\" unusable (lookup no such relay: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr + " " + c.token);
    State st = MeshState();
    st.relay_addr = c.addr;
    st.relay_token = c.token;
    log_ = LogRecorder::Make();
    auto d = Make(st, MakeConfig());
    ASSERT_TRUE(d->Up()) << DaemonTestAccess::LastError(*d);
    const std::string up = fmt::format(
        "up: userspace is {}/10 on network \"home\" (100.64.0.0/10), direct peer-to-peer{}",
        st.node_ip, c.want_up_tail);
    const auto lines = log_->Lines();
    EXPECT_EQ(log_->Count(up), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
    if (c.want_log.empty()) {
      EXPECT_EQ(log_->Count("relay"), 0u);
    } else {
      EXPECT_EQ(log_->Count(c.want_log), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
    }
    EXPECT_EQ(DaemonTestAccess::MeshOf(*d)->relay.has_value(), !c.want_up_tail.empty());
    d->Stop();
  }
}

TEST_F(MeshBringUp, TheNodePrefixIsTheNodeAddressWithTheNetworksLength) {
  State st = MeshState();
  st.network_cidr = "100.64.0.0/10";
  auto d = Make(st, MakeConfig());
  ASSERT_TRUE(d->Up());
  EXPECT_EQ(DaemonTestAccess::MeshOf(*d)->node_prefix.String(), st.node_ip + "/10");
  d->Stop();
}

TEST_F(MeshBringUp, PeersReachTheEngineAndTheTransport) {
  State st = MeshState();
  auto key = [](int seed) {
    keys::KeyBytes b{};
    b.fill(static_cast<uint8_t>(seed));
    return keys::PublicKey(b);
  };
  st.peers = {{.id = 1, .ip = "100.64.9.1", .public_key = key(1).String(),
               .endpoints = {"198.51.100.1:41641"}},
              {.id = 2, .ip = "100.64.9.2", .public_key = "not a key",
               .endpoints = {"198.51.100.2:41641"}}};
  auto d = Make(st, MakeConfig());
  ASSERT_TRUE(d->Up());
  auto mesh = DaemonTestAccess::MeshOf(*d);
  auto wg = mesh->engine->Status();
  ASSERT_TRUE(wg);
  ASSERT_EQ(wg->size(), 1u);  // no WireGuard peer for the unusable key...
  EXPECT_EQ(wg->at(key(1)).endpoint, "node:1");
  EXPECT_EQ(mesh->bind->PeerPath(2), "searching");  // ...but the transport knows its candidates

  // A guest of a live session by Tarn ID joins as an extra peer; a node that left is forgotten.
  const control::Node guest{.id = 40, .ip = "100.70.0.40", .public_key = key(40).String()};
  DaemonTestAccess::SetSessions(
      *d, {{.id = 9, .peer = guest, .guest = true, .until = base::RealClock().Now() + 1h}});
  ASSERT_TRUE(DaemonTestAccess::ApplyPeers(*d, {st.peers[0]}));
  wg = mesh->engine->Status();
  ASSERT_TRUE(wg);
  EXPECT_EQ(wg->size(), 2u);
  EXPECT_TRUE(wg->contains(key(40)));
  EXPECT_EQ(mesh->bind->PeerPath(2), "unknown");
  EXPECT_EQ(mesh->bind->PeerPath(40), "searching");
  ASSERT_EQ(DaemonTestAccess::Guests(*d).size(), 1u);

  d->Down();
  EXPECT_TRUE(DaemonTestAccess::Guests(*d).empty());
  EXPECT_EQ(DaemonTestAccess::Peers(*d).size(), 1u);  // the peers stay listed
  const size_t lines = log_->Lines().size();
  d->Down();  // nothing runs: nothing stops and nothing is logged
  EXPECT_EQ(log_->Lines().size(), lines);
  d->Stop();
}

// Peers 1..n with keys and addresses of their own.
std::vector<control::Node> NumberedPeers(int n) {
  std::vector<control::Node> nodes;
  for (int i = 1; i <= n; ++i) {
    keys::KeyBytes b{};
    b.fill(static_cast<uint8_t>(i));
    nodes.push_back({.id = static_cast<uint32_t>(i), .ip = fmt::format("100.64.8.{}", i),
                     .public_key = keys::PublicKey(b).String()});
  }
  return nodes;
}

TEST_F(MeshBringUp, PeerListsAppliedAtOnceEndAsTheLastStoredOne) {
  auto d = Make(MeshState(), MakeConfig());
  ASSERT_TRUE(d->Up());
  std::vector<std::thread> appliers;
  for (int t = 0; t < 8; ++t) {
    appliers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        (void)DaemonTestAccess::ApplyPeers(*d, NumberedPeers(1 + (t + round) % 6));
      }
    });
  }
  for (auto& a : appliers) a.join();
  auto wg = DaemonTestAccess::MeshOf(*d)->engine->Status();
  ASSERT_TRUE(wg);
  EXPECT_EQ(wg->size(), DaemonTestAccess::Peers(*d).size());
  d->Stop();
}

// A switch re-applies the daemon's peers while syncs bring new lists: whatever it read, the
// list a sync applied last is the one that stays, in the daemon's view and in the engine.
TEST_F(MeshBringUp, AReapplyNeverPutsBackTheListBeforeASyncs) {
  auto d = Make(MeshState(), MakeConfig());
  ASSERT_TRUE(d->Up());
  constexpr int kRounds = 40;
  for (int round = 1; round <= kRounds; ++round) {
    std::atomic<bool> synced = false;
    std::vector<std::thread> switches;
    for (int t = 0; t < 3; ++t) {
      switches.emplace_back([&] {
        while (!synced) (void)DaemonTestAccess::ReapplyPeers(*d);
      });
    }
    (void)DaemonTestAccess::ApplyPeers(*d, NumberedPeers(1 + round % 2));
    synced = true;
    for (auto& s : switches) s.join();
    const size_t want = 1 + round % 2;
    ASSERT_EQ(DaemonTestAccess::Peers(*d).size(), want) << "round " << round;
    auto wg = DaemonTestAccess::MeshOf(*d)->engine->Status();
    ASSERT_TRUE(wg);
    ASSERT_EQ(wg->size(), want) << "round " << round;
  }
  d->Stop();
}

// What a map leaves in the mesh: the device's configuration text without the figures that
// traffic and the bound port change, and what the transport says of each node id.
std::string MeshSnapshot(Daemon& d, const std::vector<uint32_t>& ids) {
  auto mesh = DaemonTestAccess::MeshOf(d);
  auto text = mesh->engine->device()->IpcGet();
  if (!text) return "get: " + text.error().Text();
  std::string out;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const std::string_view key = line.substr(0, line.find('='));
    if (key == "listen_port" || key == "tx_bytes" || key == "rx_bytes" ||
        key.starts_with("last_handshake_time")) {
      continue;
    }
    out += std::string(line) + "\n";
  }
  for (uint32_t id : ids) out += fmt::format("node {}: {}\n", id, mesh->bind->PeerPath(id));
  return out;
}

// Peer lists go to a running mesh one after another, each applied over what the last one
// left; after each, the engine and the transport are exactly what a mesh that started with
// that list has.
TEST_F(MeshBringUp, EachMapChangeLeavesTheMeshAsAFreshStartWithThatMapWould) {
  const State st = MeshState();
  auto node = [](uint32_t id, int key, std::string ip, std::vector<std::string> endpoints) {
    keys::KeyBytes b{};
    b.fill(static_cast<uint8_t>(key));
    return control::Node{.id = id, .ip = std::move(ip), .public_key = keys::PublicKey(b).String(),
                         .endpoints = std::move(endpoints)};
  };
  const control::Node a = node(1, 1, "100.64.9.1", {"198.51.100.1:41641", "10.0.0.1:41641"});
  const control::Node b = node(2, 2, "100.64.9.2", {"198.51.100.2:41641"});
  const control::Node c = node(3, 3, "100.64.9.3", {});
  control::Node bad_key = node(4, 4, "100.64.9.4", {"198.51.100.4:41641"});
  bad_key.public_key = "not a key";
  struct Step {
    std::string name;
    std::vector<control::Node> peers;
  };
  const std::vector<Step> steps = {
      {"three peers", {a, b, c}},
      {"one peer's endpoints changed", {a, node(2, 2, "100.64.9.2", {"203.0.113.2:1"}), c}},
      {"one peer's key changed", {a, node(2, 22, "100.64.9.2", {"198.51.100.2:41641"}), c}},
      {"one peer's address changed", {a, node(2, 22, "100.64.9.20", {}), c}},
      {"a peer left, one came, another order", {c, node(5, 5, "100.64.9.5", {}), a}},
      {"a peer whose key does not read", {c, bad_key, a}},
      {"no peers", {}},
      {"the first list again", {a, b, c}},
  };
  const std::vector<uint32_t> ids = {1, 2, 3, 4, 5};
  auto d = Make(st, MakeConfig());
  ASSERT_TRUE(d->Up());
  for (const Step& step : steps) {
    ASSERT_TRUE(DaemonTestAccess::ApplyPeers(*d, step.peers)) << step.name;
    const std::string incremental = MeshSnapshot(*d, ids);

    base::TempDir dir;
    testing::Recorder rec;
    Config cfg = MakeConfig();
    cfg.state_dir = dir.String();
    State fresh_state = st;  // the same key; an address of its own, as both run at once
    fresh_state.node_ip = testing::NextMeshIP();
    fresh_state.peers = step.peers;
    auto fresh = Daemon::New(fresh_state, std::move(cfg), {.features = rec.Factory()});
    rec.daemon = fresh;
    auto up = fresh->Up();
    ASSERT_TRUE(up) << step.name << ": " << up.error().Text();
    EXPECT_EQ(incremental, MeshSnapshot(*fresh, ids)) << step.name;
    fresh->Stop();
  }
  d->Stop();
}

TEST_F(MeshBringUp, UserspaceModeDialsAndListensThroughTheMeshsOwnStack) {
  State st = MeshState();
  auto d = Make(st, MakeConfig());
  const base::Context ctx = base::Context::Background();
  EXPECT_TRUE(base::Is(d->TarnListen(st.node_ip, 41823).error(), ErrNetworkNotUp));
  EXPECT_TRUE(base::Is(d->TarnDial(ctx, st.node_ip, 41823).error(), ErrNetworkNotUp));
  ASSERT_TRUE(d->Up());
  auto l = d->TarnListen(st.node_ip, 41823);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Addr(), st.node_ip + ":41823");
  (*l)->Close();
  auto after = (*l)->Accept(ctx);
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrListenerClosed)) << after.error().Text();
  d->Stop();
}

TEST(ResolveUDP, AddressesAndNames) {
  auto local = ResolveUDP(base::Context::Background(), "localhost:41");  // through the resolver: either loopback address
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_TRUE(local->String() == "127.0.0.1:41" || local->String() == "[::1]:41") << local->String();
  struct Case {
    std::string text;
    std::string want;  // empty: an error
  };
  for (const Case& c : {Case{"192.0.2.1:3478", "192.0.2.1:3478"},
                        Case{"[::ffff:192.0.2.1]:3478", "192.0.2.1:3478"},
                        Case{"[2001:db8::1]:7", "[2001:db8::1]:7"},
                        Case{"localhost", ""},
                        Case{"no such host:41", ""}}) {
    auto got = ResolveUDP(base::Context::Background(), c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(got->String(), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarn::client
