// tarnex-meshnode: one mesh node without the daemon, for end-to-end tests of the mesh
// transport. It logs in to the control server with an account, brings up our WireGuard
// device on a TUN interface over the mesh transport, follows the map (peers and their
// candidate endpoints, its own endpoints sent back), and writes the paths to its peers to a
// status file. Log lines start with the Unix time in milliseconds. Runs until SIGINT or
// SIGTERM.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/process.h"
#include "internal/base/task.h"
#include "internal/control/client.h"
#include "internal/engine/engine.h"
#include "internal/keys/keys.h"
#include "internal/magic/bind.h"
#include "internal/version/version.h"

namespace {

using namespace tarn;
using net::AddrPort;

struct Options {
  std::string server, email, password, tun = "mesh0", status;
  std::vector<std::string> stun;
  bool verbose = false;
};

// Holds a lock because the sync task and the bind, which gets this function as its logf, may log
// at the same time. Milliseconds are split into seconds and three padded digits, so 1700000000005
// prints as 1700000000.005.
void Log(std::string_view line) {
  static std::mutex mu;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::lock_guard lock(mu);
  std::printf("%lld.%03lld %.*s\n", static_cast<long long>(ms / 1000),
              static_cast<long long>(ms % 1000), int(line.size()), line.data());
  std::fflush(stdout);
}

int Usage() {
  std::fprintf(stderr,
               "usage: tarnex-meshnode --server URL --email E --password P --status FILE\n"
               "                       [--tun NAME] [--stun HOST:PORT]... [-v]\n");
  return 2;
}

// Returns false on an unknown option, a missing value or an empty required option. The long
// condition below stores the value as it is evaluated, so its branch is empty; a known option
// without a value falls through to the final else.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-v") {
      o.verbose = true;
    } else if (a == "--server" ? value(o.server)
               : a == "--email"  ? value(o.email)
               : a == "--password" ? value(o.password)
               : a == "--tun"    ? value(o.tun)
               : a == "--status" ? value(o.status)
                                 : false) {
    } else if (a == "--stun" && value(v)) {
      o.stun.push_back(v);
    } else {
      return false;
    }
  }
  return !o.server.empty() && !o.email.empty() && !o.status.empty();
}

base::Result<void> Run(const std::vector<std::string>& argv) {
  auto r = base::RunProcess(base::Context::Background(), {.argv = argv, .merge_output = true});
  if (!r.Ok()) return base::Fail(base::Errorf("{}: {}: {}", argv[0], *r.error, r.out));
  return {};
}

// The node's view of its peers as the map gave them.
struct Peer {
  control::Node node;
  std::vector<AddrPort> candidates;
};

class Node {
 public:
  explicit Node(Options o) : opts_(std::move(o)), client_(control::NewClient(opts_.server)) {}

  // Must succeed before Loop runs, since Loop uses bind_ and engine_ unchecked. Registration comes
  // first because it gives the node id for the bind and the address for the interface; the engine
  // then takes the key, the bind and the TUN adapter.
  base::Result<void> Up() {
    auto key = keys::NewPrivateKey();
    if (!key) return base::Fail(key.error());
    auto reg = client_.Register(base::Context::Background(),
                                {.email = opts_.email,
                                 .password = opts_.password,
                                 .device_name = opts_.tun,
                                 .public_key = key->Public().String(),
                                 .os = "linux",
                                 .version = ProgramVersion()});
    if (!reg) return base::Fail(base::Errorf("register: {}", reg.error()));
    token_ = reg->node_token;
    self_ = reg->node;
    // With an interval of zero or less Loop would sync on every pass, about ten times a second, so
    // such a value becomes 15 seconds.
    poll_ = std::chrono::seconds(reg->poll_seconds > 0 ? reg->poll_seconds : 15);

    magic::Config cfg{.node_id = self_.id, .stun_servers = opts_.stun, .logf = Log};
    // The relay is optional: if its address does not parse or its token has the wrong length, cfg
    // keeps its relay defaults and the node still starts. The length test also keeps the copy
    // within cfg.relay_token.
    if (auto relay = net::ParseAddrPort(reg->relay.addr)) {
      auto token = base::HexDecode(reg->relay.token);
      if (token && token->size() == cfg.relay_token.size()) {
        cfg.relay_addr = AddrPort(relay->Addr().Unmap(), relay->Port());
        std::copy(token->begin(), token->end(), cfg.relay_token.begin());
      }
    }
    bind_ = magic::Bind::New(std::move(cfg));
    auto tun = engine::NewSystemTUN(opts_.tun, 1280);
    if (!tun) return base::Fail(base::Errorf("create tun: {}", tun.error()));
    auto eng = engine::Engine::New(*key, bind_, tun->adapter, opts_.verbose);
    if (!eng) return base::Fail(eng.error());
    engine_ = std::move(*eng);
    if (auto up = engine_->Up(); !up) return base::Fail(base::Errorf("bring up device: {}", up.error()));
    const std::string bits = reg->network.cidr.substr(reg->network.cidr.find('/'));
    if (auto a = Run({"ip", "addr", "add", self_.ip + bits, "dev", tun->name}); !a) return a;
    if (auto l = Run({"ip", "link", "set", tun->name, "up"}); !l) return l;
    Log(fmt::format("meshnode: node {} is {} on {}, relay {}", self_.id, self_.ip, tun->name,
                    reg->relay.addr.empty() ? "none" : reg->relay.addr));
    Apply(reg->peers);
    return {};
  }

  // Syncs with the control server until stopped, writing the status file meanwhile.
  void Loop(const std::atomic<bool>& stop) {
    // The steady clock's zero lies about at boot on Linux, so on a machine up for longer than
    // poll_ the first pass syncs at once.
    auto last_sync = std::chrono::steady_clock::time_point{};
    while (!stop) {
      if (std::chrono::steady_clock::now() - last_sync >= poll_) {
        last_sync = std::chrono::steady_clock::now();
        Sync();
      }
      WriteStatus();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    engine_->Close();
  }

 private:
  void Sync() {
    auto resp = client_.Map(base::Context::Background(), token_,
                            {.endpoints = bind_->Endpoints(), .version = ProgramVersion()});
    // On an error the peers of the last good map stay in place, and the next try comes after a
    // full interval.
    if (!resp) {
      Log(fmt::format("meshnode: map: {}", resp.error()));
      return;
    }
    Apply(resp->peers);
  }

  void Apply(const std::vector<control::Node>& nodes) {
    std::vector<engine::Peer> engine_peers;
    std::map<uint32_t, Peer> next;
    for (const control::Node& n : nodes) {
      Peer& p = next[n.id];
      p.node = n;
      for (const std::string& e : n.endpoints) {
        if (auto ap = net::ParseAddrPort(e)) p.candidates.push_back(*ap);
      }
      auto key = keys::ParsePublicKey(n.public_key);
      auto ip = net::ParseAddr(n.ip);
      // A peer whose key or address does not parse is kept from the engine but stays in next, so
      // it still gets candidates and a status line.
      if (key && ip) engine_peers.push_back({.node_id = n.id, .public_key = *key,
                                             .allowed_ips = {net::Prefix(*ip, 32)}});
    }
    // The size test finds removed peers, the loop below new or altered ones. Going from nodes 1, 2
    // to 1 changes the size; going from 1, 2 to 1, 3 does not, but 3 has no old entry.
    bool changed = next.size() != peers_.size();
    for (auto& [id, p] : next) {
      auto old = peers_.find(id);
      if (old == peers_.end() || old->second.node.endpoints != p.node.endpoints) {
        // New endpoints alone go to the bind and do not set changed, so the engine's peers are
        // left as they are when a peer merely moves.
        bind_->SetPeerCandidates(id, p.candidates);
        Log(fmt::format("meshnode: candidates of node {}: {}", id,
                        fmt::join(p.node.endpoints, " ")));
      }
      if (old == peers_.end() || old->second.node.public_key != p.node.public_key ||
          old->second.node.ip != p.node.ip) {
        changed = true;
      }
    }
    // Compares with the old map, so it has to run before peers_ is replaced.
    for (auto& [id, p] : peers_) {
      if (!next.contains(id)) bind_->RemovePeer(id);
    }
    peers_ = std::move(next);
    if (!changed) return;
    if (auto r = engine_->SetPeers(engine_peers); !r) Log(fmt::format("meshnode: {}", r.error()));
  }

  void WriteStatus() {
    std::string text = fmt::format("self {} {}\n", self_.id, self_.ip);
    auto pub = bind_->PublicAddr();
    text += fmt::format("public {}\n", pub ? pub->String() : "none");
    text += fmt::format("relay {}\n", bind_->RelayConnected() ? "connected" : "disconnected");
    for (const auto& [id, p] : peers_) {
      text += fmt::format("peer {} {} {}\n", id, p.node.ip, bind_->PeerPath(id));
    }
    // The stream is a temporary that closes at the end of its statement, before the rename. The
    // rename replaces the file in one step, so a polling reader finds either the old text or the
    // new.
    const std::string tmp = opts_.status + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << text;
    std::rename(tmp.c_str(), opts_.status.c_str());
  }

  Options opts_;
  control::Client client_;
  std::string token_;
  control::Node self_;
  std::chrono::seconds poll_{15};
  std::shared_ptr<magic::Bind> bind_;
  std::unique_ptr<engine::Engine> engine_;
  std::map<uint32_t, Peer> peers_;  // used by the sync task alone once Up has returned
};

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!ParseArgs(argc, argv, opts)) return Usage();
  // Blocked before the node starts any thread, because threads inherit the mask; one with the
  // signal unblocked could take it and end the process before sigwait sees it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Node node(std::move(opts));
  if (auto r = node.Up(); !r) {
    std::fprintf(stderr, "tarnex-meshnode: %s\n", r.error().Text().c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  auto loop = base::StartTask("meshnode-sync", [&] { node.Loop(stop); });
  int sig = 0;
  sigwait(&set, &sig);
  stop = true;
  // The task uses node and stop by reference, so it must end before main destroys them. Loop sees
  // the flag once its current pass, with the 100 ms sleep, is over.
  loop.Wait();
  return 0;
}
