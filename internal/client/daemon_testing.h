// Test-only helpers for the daemon: features that record what the core asked of them, a State
// and settings whose mesh comes up in user-space mode without privileges, and read access to
// the core's guarded fields.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/task.h"
#include "internal/base/temp_dir_test.h"
#include "internal/client/daemon.h"
#include "internal/client/localapi/feature.h"
#include "internal/client/test_support.h"
#include "internal/client/userspace.h"
#include "internal/engine/netstack_tun.h"
#include "internal/keys/keys.h"

namespace tarn::client {

struct DaemonTestAccess {
  static std::string LastError(Daemon& d) {
    std::lock_guard lock(d.mu_);
    return d.last_error_;
  }
  static std::shared_ptr<State> Current(Daemon& d) { return d.StatePointer(); }
  // The moment of a stop before the local API closes: what is asked now meets a stopping daemon.
  static void MarkStopping(Daemon& d) {
    std::lock_guard lock(d.mu_);
    d.stop_requested_ = true;
  }
  static std::string ClientURL(Daemon& d) {
    std::lock_guard lock(d.mu_);
    return d.api_ ? d.api_->BaseURL() : std::string();
  }
  static const Config& Cfg(Daemon& d) { return d.cfg_; }
  static std::shared_ptr<const Mesh> MeshOf(Daemon& d) {
    std::lock_guard lock(d.mu_);
    return d.mesh_;
  }
  static bool SyncRunning(Daemon& d) {
    std::lock_guard lock(d.mu_);
    return d.sync_ != nullptr;
  }
  static std::vector<control::Node> Peers(Daemon& d) {
    std::lock_guard lock(d.mu_);
    return d.peers_;
  }
  static std::vector<control::Node> Guests(Daemon& d) {
    std::lock_guard lock(d.mu_);
    return d.guest_list_;
  }
  static void SetSessions(Daemon& d, std::vector<control::Session> sessions) {
    std::lock_guard lock(d.mu_);
    d.sessions_ = std::move(sessions);
  }
  static base::Result<void> ApplyPeers(Daemon& d, const std::vector<control::Node>& peers) {
    return d.ApplyPeers(peers);
  }
  // As a feature's switch changes the State.
  static base::Result<void> ChangeState(Daemon& d, const std::function<void(State&)>& change) {
    return d.ChangeState(change);
  }
  // As a switch of via or the public server re-applies the peers.
  static base::Result<void> ReapplyPeers(Daemon& d) { return d.ReapplyPeers(); }
  static base::Time LastSync(Daemon& d) {
    std::lock_guard lock(d.mu_);
    return d.last_sync_;
  }
  // Takes a pending wake of the sync loop; false when none is pending.
  static bool TakeWake(Daemon& d) { return d.sync_wake_->TryTake(); }
  // The local API's address as bound; empty when it is not open.
  static std::string LocalAPIAddress(Daemon& d) {
    auto api = std::dynamic_pointer_cast<LocalAPI>(d.features_.local_api);
    return api ? api->Address() : std::string();
  }
  static void AddLocalAPIRoutes(Daemon& d, Router& router) { d.AddLocalAPIRoutes(router); }
};

namespace testing {

// Records every call as one word, in order; waits for words to appear.
class Events {
 public:
  void Add(std::string word) {
    {
      std::lock_guard lock(mu_);
      words_.push_back(std::move(word));
    }
    changed_.notify_all();
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return words_;
  }
  size_t Count(const std::string& word) {
    std::lock_guard lock(mu_);
    return CountLocked(word);
  }
  bool Await(const std::string& word, size_t n = 1,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return CountLocked(word) >= n; });
  }

 private:
  size_t CountLocked(const std::string& word) const {
    size_t n = 0;
    for (const auto& w : words_) n += w == word ? 1 : 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> words_;
};

// How the recording features behave.
struct Behaviour {
  std::optional<base::Error> via_error;
  std::optional<base::Error> exit_error;
  bool bind_local_api = false;  // the local API really listens on its address
  std::chrono::milliseconds local_api_close_time{0};  // how long closing the local API takes
};

// Every feature records its calls; the task features run until their context ends. Each sync
// asks the antivirus for its heartbeat first, which records "sync". `daemon` may be set after
// New so that a feature can call back into it (as "stop from sync" does).
struct Recorder {
  std::shared_ptr<Events> events = std::make_shared<Events>();
  Behaviour behaviour;
  std::shared_ptr<State> file_share_state;  // the State the file-sharing task was given
  std::function<void()> on_sync;             // called at the start of every sync
  std::weak_ptr<Daemon> daemon;              // when set, via's "down" says if a sync loop runs
  std::mutex mu;

  FeatureFactory Factory();
};

namespace recorded {

// A feature whose Start runs one task that records `name` and `name end` around its life.
class TaskFeature {
 public:
  TaskFeature(std::shared_ptr<Events> ev, std::string name) : ev_(std::move(ev)), name_(std::move(name)) {}
  void StartTask(const base::Context& ctx) {
    task_ = base::StartTask(name_, [ev = ev_, name = name_, ctx] {
      ev->Add(name);
      ctx.Wait();
      ev->Add(name + " end");
    });
  }
  void JoinTask() {
    if (task_) task_.Wait();
  }

 protected:
  std::shared_ptr<Events> ev_;

 private:
  std::string name_;
  base::Task task_;
};

// A service on the mesh address that records "<name> up" and "<name> down" while it serves.
class Serving {
 public:
  Serving(std::shared_ptr<Events> ev, std::string name)
      : serving_ev_(std::move(ev)), name_(std::move(name)) {}
  void Up() {
    serving_ = true;
    serving_ev_->Add(name_ + " up");
  }
  void Down() {
    if (serving_.exchange(false)) serving_ev_->Add(name_ + " down");
  }

 private:
  std::shared_ptr<Events> serving_ev_;
  std::string name_;
  std::atomic<bool> serving_ = false;
};

class LocalAPI : public Feature {
 public:
  LocalAPI(Recorder& r, const Config& cfg) : r_(r), cfg_(cfg) {}
  void Start(const base::Context&) override {
    if (cfg_.local_api.empty()) return;
    r_.events->Add("local api");
    if (r_.behaviour.bind_local_api) {
      const size_t colon = cfg_.local_api.rfind(':');
      auto l = ListenSystemTCP(cfg_.local_api.substr(0, colon),
                               static_cast<uint16_t>(std::stoi(cfg_.local_api.substr(colon + 1))));
      if (!l) {
        cfg_.Logf("local API disabled: {}", l.error());
        failure_ = base::Error(ErrNoLocalAPI, l.error().Text());
        return;
      }
      held_ = *l;
    }
    open_ = true;
  }
  std::optional<base::Error> StartFailure() override { return failure_; }
  void Stop() override {
    if (!open_.exchange(false)) return;
    std::this_thread::sleep_for(r_.behaviour.local_api_close_time);
    if (held_) held_->Close();
    r_.events->Add("local api closed");
  }

 private:
  Recorder& r_;
  const Config& cfg_;
  std::atomic<bool> open_ = false;
  std::shared_ptr<MeshListener> held_;
  std::optional<base::Error> failure_;  // set by Start only
};

class Backup : public client::Backup, TaskFeature, Serving {
 public:
  explicit Backup(Recorder& r) : TaskFeature(r.events, "backup"), Serving(r.events, "store") {}
  void Start(const base::Context& ctx) override { StartTask(ctx); }
  void Stop() override { JoinTask(); }
  void StartServing(const State& st, const net::Addr&) override {
    if (st.backup_store.enabled) Up();
  }
  void StopServing() override { Down(); }
  base::Result<void> EscrowKey(const base::Context&, const State&,
                               const control::Client&) override {
    ev_->Add("escrow");
    return {};
  }
};

class Updates : public client::Updates, TaskFeature {
 public:
  explicit Updates(Recorder& r) : TaskFeature(r.events, "update") {}
  void Start(const base::Context& ctx) override { StartTask(ctx); }
  void Stop() override { JoinTask(); }
  void NoteLatest(const std::string& latest) override { ev_->Add("latest " + latest); }
  UpdateStatus View(const State*) override { return {.current = "test"}; }
};

class Antivirus : public client::Antivirus, TaskFeature {
 public:
  explicit Antivirus(Recorder& r) : TaskFeature(r.events, "antivirus"), r_(r) {}
  void Start(const base::Context& ctx) override { StartTask(ctx); }
  void Stop() override { JoinTask(); }
  Heartbeat Beat() override {
    ev_->Add("sync");
    if (r_.on_sync) r_.on_sync();
    return {};
  }
  void Command(const std::optional<control::AVCommand>&) override {}

 private:
  Recorder& r_;
};

class FileSharing : public client::FileSharing {
 public:
  FileSharing(Recorder& r, FeatureHost& host) : r_(r), host_(host) {}
  void Start(const base::Context&) override {
    task_ = base::StartTask("file sharing", [this] {
      auto st = host_.CurrentState();
      {
        std::lock_guard lock(r_.mu);
        r_.file_share_state = st ? std::make_shared<State>(*st) : nullptr;
      }
      r_.events->Add("file share");
    });
  }
  void Stop() override {
    if (task_) task_.Wait();
  }
  base::Result<void> Apply(bool on) override {
    r_.events->Add(on ? "file share on" : "file share off");
    return {};
  }
  void PeersChanged(const std::vector<control::Node>&) override {}
  FileShareStatus View(const State*) override { return {}; }

 private:
  Recorder& r_;
  FeatureHost& host_;
  base::Task task_;
};

class InternetAddress : public client::InternetAddress {
 public:
  explicit InternetAddress(Recorder& r) : r_(r) {}
  void RouteChanged() override { r_.events->Add("routes changed"); }
  Found Internet() override { return {}; }
  void Refresh() override { r_.events->Add("internet refresh"); }

 private:
  Recorder& r_;
};

class Via : public client::Via {
 public:
  explicit Via(Recorder& r) : r_(r) {}
  base::Result<void> Up() override {
    r_.events->Add("via up");
    if (r_.behaviour.via_error) return base::Fail(*r_.behaviour.via_error);
    return {};
  }
  void Down() override {
    auto d = r_.daemon.lock();
    r_.events->Add(d && DaemonTestAccess::SyncRunning(*d) ? "via down, sync running" : "via down");
  }
  void Maintain() override { r_.events->Add("via maintain"); }
  std::optional<ViaStatus> View(const State*) override { return std::nullopt; }

 private:
  Recorder& r_;
};

class PublicServer : public client::PublicServer {
 public:
  explicit PublicServer(Recorder& r) : r_(r) {}
  base::Result<void> Up(const base::Context&) override {
    r_.events->Add("exit up");
    if (r_.behaviour.exit_error) return base::Fail(*r_.behaviour.exit_error);
    return {};
  }
  void Down() override { r_.events->Add("exit down"); }
  int64_t RunningID() override { return 0; }
  void Maintain(const base::Context&) override { r_.events->Add("exit maintain"); }
  std::optional<ExitStatus> View(const State*) override { return std::nullopt; }

 private:
  Recorder& r_;
};

class RemoteDesktop : public client::RemoteDesktop, Serving {
 public:
  explicit RemoteDesktop(Recorder& r) : Serving(r.events, "mesh"), r_(r) {}
  void StartServing(const State&, const net::Addr&) override { Up(); }
  void StopServing() override { Down(); }
  void EndAllOut() override { r_.events->Add("end sessions"); }
  std::vector<control::Session> MergeSessions(std::vector<control::Session> s) override {
    return s;
  }
  std::optional<control::PINProof> PinProof() override { return std::nullopt; }
  RemoteStatus View(const State*) override { return {}; }

 private:
  Recorder& r_;
};

class SharedPrograms : public client::SharedPrograms, Serving {
 public:
  explicit SharedPrograms(Recorder& r) : Serving(r.events, "services") {}
  void StartServing(const State&, const net::Addr&) override { Up(); }
  void StopServing() override { Down(); }
  std::optional<std::vector<ServiceStatus>> View(const State* st) override {
    if (st == nullptr) return std::nullopt;
    return std::vector<ServiceStatus>{};
  }
};

}  // namespace recorded

inline FeatureFactory Recorder::Factory() {
  return [this](const FeatureEnv& env) {
    return Features{
        .local_api = std::make_shared<recorded::LocalAPI>(*this, env.config),
        .backup = std::make_shared<recorded::Backup>(*this),
        .updates = std::make_shared<recorded::Updates>(*this),
        .antivirus = std::make_shared<recorded::Antivirus>(*this),
        .file_sharing = std::make_shared<recorded::FileSharing>(*this, env.host),
        .internet = std::make_shared<recorded::InternetAddress>(*this),
        .via = std::make_shared<recorded::Via>(*this),
        .public_server = std::make_shared<recorded::PublicServer>(*this),
        .remote = std::make_shared<recorded::RemoteDesktop>(*this),
        .shared_programs = std::make_shared<recorded::SharedPrograms>(*this),
    };
  };
}

// Position of a word among the events; the size when missing.
inline size_t IndexOf(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) - words.begin();
}

// A fresh mesh address for each State made in this process (the user-space stack refuses an
// address that another adapter of the process still holds).
inline std::string NextMeshIP() {
  static std::atomic<int> next{2};
  const int n = next++;
  return fmt::format("100.64.{}.{}", n / 250, n % 250 + 2);
}

// A State whose mesh comes up with UserspaceMesh: a key, a node in 100.64.0.0/10, no relay.
inline State MeshState(std::string server_url = "http://127.0.0.1:9/") {
  State st;
  st.server_url = std::move(server_url);
  st.device_name = "pc1";
  st.node_token = "nt";
  st.private_key = keys::NewPrivateKey()->String();
  st.node_id = 7;
  st.node_ip = NextMeshIP();
  st.network_id = 1;
  st.network_name = "home";
  st.network_cidr = "100.64.0.0/10";
  return st;
}

// Settings whose mesh runs on the user-space adapter and never touches the system's network
// settings; STUN only towards a loopback port that nobody answers.
inline void UserspaceMesh(Config& cfg) {
  ApplyUserspace(cfg);
  cfg.stun_servers = {"127.0.0.1:9"};
}

// A fixture with a state folder, a recorded log, recording features and settings whose mesh
// comes up in user-space mode.
class DaemonTest : public ::testing::Test {
 protected:
  Config MakeConfig() {
    Config cfg;
    cfg.state_dir = dir_.String();
    cfg.log = log_->Fn();
    UserspaceMesh(cfg);
    return cfg;
  }
  std::shared_ptr<Daemon> Make(std::optional<State> st, Config cfg,
                               std::shared_ptr<netcfg::Netsh> netsh = {}) {
    auto d = Daemon::New(std::move(st), std::move(cfg),
                         {.features = rec_.Factory(), .netsh = std::move(netsh)});
    rec_.daemon = d;
    return d;
  }
  testing::Events& Events() { return *rec_.events; }

  base::TempDir dir_;
  std::shared_ptr<LogRecorder> log_ = LogRecorder::Make();
  Recorder rec_;
};

}  // namespace testing
}  // namespace tarn::client
