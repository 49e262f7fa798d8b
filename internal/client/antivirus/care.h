// Antivirus care, the daemon's feature that looks after the PC's antivirus: its task reads the
// protection 10 s after start and then 600 s after each reading (at once when woken), keeps
// the latest report for the local API and for every map request, and runs automatic care
// (real-time protection back on, old definitions updated, a quick scan when none ran for a
// week). The user (local API) and the account page (a command in the map response) start
// scans, definition updates, threat removal and the real-time switch, one action at a time.
// Its settings live in "antivirus.json" of the state folder.
//
// Thread-safety: every member may be called from any task. One lock guards the feature's
// state; it is a leaf, held only for short copies and updates (and the small settings file),
// never while the antivirus runs, and never while the host is called. Readings never overlap:
// a check asked for while one runs makes the running one read once more.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/antivirus/engine.h"
#include "internal/antivirus/status.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/client/antivirus/backup.h"
#include "internal/client/antivirus/records.h"
#include "internal/client/antivirus/settings.h"
#include "internal/client/feature.h"

namespace tarn::client {

// The engine of the PC, chosen at first use from the state folder; none where the system has
// no antivirus engine.
using AVEngineFactory =
    std::function<std::shared_ptr<antivirus::Engine>(const std::string& state_dir)>;

// The detail of an action refused because another runs; find it with base::As.
struct AVBusy {
  std::string kind;  // the running action's kind
};

class AntivirusCare : public Antivirus, public BackupAntivirus {
 public:
  // Without a factory the engine is antivirus::Default's.
  explicit AntivirusCare(const FeatureEnv& env, AVEngineFactory engine = {});
  ~AntivirusCare() override;

  // Feature: starts the antivirus task; Stop ends it and waits for every task of the feature.
  void Start(const base::Context& ctx) override;
  void Stop() override;

  // Antivirus: the sync's side.
  Heartbeat Beat() override;
  void Command(const std::optional<control::AVCommand>& cmd) override;

  // The view; starts a background reading when the report is more than 60 s old.
  AVView View();
  // Reads the protection now within the context, with automatic care, then gives the view;
  // while a check runs it gives the view at once and the running check reads once more.
  AVView Check(const base::Context& ctx);
  // Starts an action on behalf of the user; it runs in the background.
  base::Result<void> Run(std::string_view kind, std::string_view path);
  // Switches automatic care; switched on, a check with care follows at once.
  base::Result<void> SetAuto(bool on);

  // BackupAntivirus.
  bool CanScanFolders() override;
  std::string ScannerName() override;
  base::Result<std::vector<HeldBack>> CheckRestored(
      const base::Context& ctx, const std::vector<std::string>& folders) override;
  std::shared_ptr<const control::AVReport> Report() override;

  // Feature: GET /antivirus and the check, run and auto actions.
  void AddRoutes(ApiRoutes& routes) override;

  // No check, action or background reading is under way, and the task, when started, waits
  // for its next reading. For tests on a fake clock.
  bool Quiet();

 private:
  AntivirusCare(const FeatureEnv& env, AVEngineFactory engine,
                std::pair<base::Context, base::CancelFn> life);

  std::shared_ptr<antivirus::Engine> EngineOf();
  bool SignedIn();
  void Loop();
  // The task's timer of the wait `round` has run out.
  void Wake(uint64_t round);
  void Poke();
  void CheckNow(const base::Context& ctx, bool care);
  // One reading; whether to read once more.
  bool Read(const base::Context& ctx, antivirus::Engine& engine, bool care);
  void FailedLocked(const std::string& engine_name, base::Time now, const base::Error& err);
  void Care(base::Time now, const antivirus::Status& reading);
  bool TryLocked(const std::string& kind, base::Duration gap, base::MonoTime now);
  base::Result<void> StartAction(std::string_view kind, std::string path, std::string_view by);
  void RunAction(std::shared_ptr<antivirus::Engine> engine, AVAction action);
  // Starts a task of the feature's unless it stops; false when it does.
  bool SpawnLocked(std::string name, std::function<void()> fn);
  void LoadLocked();
  void SaveLocked();

  FeatureHost& host_;
  const Config& cfg_;
  base::Clock& clock_;
  AVEngineFactory make_engine_;
  // Ends with the daemon's context or with Stop; every task of the feature runs in it.
  base::Context ctx_;
  base::CancelFn cancel_;

  std::mutex mu_;
  std::shared_ptr<antivirus::Engine> engine_;
  bool chosen_ = false;
  std::optional<antivirus::Status> status_;  // the last good reading
  std::shared_ptr<const control::AVReport> report_;
  base::MonoTime report_read_at_;  // when report_'s reading was taken, for its freshness
  std::string read_err_;
  bool checking_ = false;
  bool again_ = false;
  std::optional<AVAction> run_;
  std::optional<AVAction> last_;
  AVSettings conf_;
  bool loaded_ = false;
  std::map<std::string, base::MonoTime> tries_;  // automatic care: kind → its last attempt
  bool started_ = false;
  bool stopping_ = false;
  // The task's wake-up: one pending notice (a poke or its timer), taken by its next wait.
  std::condition_variable wake_;
  bool woken_ = false;
  uint64_t round_ = 0;       // counts the task's waits
  bool waiting_ = false;     // the task waits for its next reading
  bool refreshing_ = false;  // a view's background reading is under way
  int busy_tasks_ = 0;       // action and refresh tasks not yet ended
  std::vector<base::Task> tasks_;
};

std::shared_ptr<AntivirusCare> NewAntivirusCare(const FeatureEnv& env);

}  // namespace tarn::client
