// Test-only helpers for the daemon: a daemon whose feature seams are stand-ins that record
// what the core asked of them, and read access to the core's guarded fields.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/daemon.h"

namespace tarn::client {

struct DaemonTestAccess {
  static std::string LastError(Daemon& d) {
    std::lock_guard lock(d.mu);
    return d.lastError;
  }
  static std::shared_ptr<State> Current(Daemon& d) { return d.currentState(); }
  static std::string ClientURL(Daemon& d) {
    std::lock_guard lock(d.mu);
    return d.api ? d.api->BaseURL() : std::string();
  }
  static const Config& Cfg(Daemon& d) { return d.cfg; }
};

namespace testing {

// Records every seam call as one word, in order; waits for words to appear.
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
    return countLocked(word);
  }
  bool Await(const std::string& word, size_t n = 1,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return countLocked(word) >= n; });
  }

 private:
  size_t countLocked(const std::string& word) const {
    size_t n = 0;
    for (const auto& w : words_) n += w == word ? 1 : 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> words_;
};

class RecordingLocalServer : public LocalServer {
 public:
  explicit RecordingLocalServer(std::shared_ptr<Events> events) : events_(std::move(events)) {}
  void Close() override { events_->Add("local api closed"); }

 private:
  std::shared_ptr<Events> events_;
};

// How the stand-in features of a RecordingDaemon behave.
struct Behaviour {
  std::optional<base::Error> bring_up_error;
  std::optional<base::Error> via_error;
  std::optional<base::Error> exit_error;
  bool bind_local_api = false;  // newLocalServer really binds the address
  bool stop_from_sync = false;  // the sync loop calls Stop as soon as it runs
  std::chrono::milliseconds teardown_time{0};
};

// A daemon whose features only record their calls. Loops run until their context ends.
class RecordingDaemon : public Daemon {
 public:
  RecordingDaemon(std::optional<State> st, Config cfg, Behaviour b = {})
      : Daemon(std::move(st), std::move(cfg)), behaviour_(std::move(b)) {}

  static std::shared_ptr<RecordingDaemon> Make(std::optional<State> st, Config cfg,
                                               Behaviour b = {}) {
    return std::make_shared<RecordingDaemon>(std::move(st), std::move(cfg), std::move(b));
  }

  Events& events() { return *events_; }
  // The State the file-sharing task was given.
  std::shared_ptr<State> fileShareState() {
    std::lock_guard lock(mu_);
    return file_share_state_;
  }

 private:
  base::Result<std::shared_ptr<LocalServer>> newLocalServer(const std::string& addr) override {
    events_->Add("local api");
    if (behaviour_.bind_local_api) {
      const size_t colon = addr.rfind(':');
      auto l = listenSystemTCP(addr.substr(0, colon),
                               static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
      if (!l) return base::Fail(l.error());
      held_ = *l;
    }
    return std::make_shared<RecordingLocalServer>(events_);
  }
  void loop(const std::string& name, const base::Context& ctx) {
    events_->Add(name);
    ctx.Wait();
    events_->Add(name + " end");
  }
  void backupLoop(const base::Context& ctx) override { loop("backup", ctx); }
  void updateLoop(const base::Context& ctx) override { loop("update", ctx); }
  void avLoop(const base::Context& ctx) override { loop("antivirus", ctx); }
  void syncFileShare(std::shared_ptr<State> st) override {
    {
      std::lock_guard lock(mu_);
      file_share_state_ = std::move(st);
    }
    events_->Add("file share");
  }
  void applyFileShare(bool on) override { events_->Add(on ? "file share on" : "file share off"); }
  base::Result<void> bringUp(std::shared_ptr<State>) override {
    events_->Add("bring up");
    if (behaviour_.bring_up_error) return base::Fail(*behaviour_.bring_up_error);
    return {};
  }
  void teardown() override {
    events_->Add("teardown");
    std::this_thread::sleep_for(behaviour_.teardown_time);
    events_->Add("teardown done");
  }
  void syncLoop(const base::Context& ctx) override {
    events_->Add("sync");
    if (behaviour_.stop_from_sync) Stop();
    ctx.Wait();
    events_->Add("sync end");
  }
  void routeChanged() override { events_->Add("routes changed"); }
  base::Result<void> viaUpLocked() override {
    events_->Add("via up");
    if (behaviour_.via_error) return base::Fail(*behaviour_.via_error);
    return {};
  }
  void viaDownLocked() override { events_->Add("via down"); }
  base::Result<void> exitUpLocked(const base::Context&) override {
    events_->Add("exit up");
    if (behaviour_.exit_error) return base::Fail(*behaviour_.exit_error);
    return {};
  }
  void exitDownLocked() override { events_->Add("exit down"); }
  void endAllOut() override { events_->Add("end sessions"); }

  const Behaviour behaviour_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::mutex mu_;
  std::shared_ptr<State> file_share_state_;
  std::shared_ptr<MeshListener> held_;
};

}  // namespace testing
}  // namespace tarn::client
