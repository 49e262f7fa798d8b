/*
 * Reads the state of the PC's antivirus, turns it into a report and runs actions on the engine in
 * background tasks. Readings go through CheckNow, which lets one run at a time; Read stores the
 * result and may hand it to Care, which picks at most one overdue action. User, account and
 * automatic requests meet in StartAction, and RunAction normally ends with a new reading. The
 * shared state is guarded by mu_, which is not recursive: methods ending in Locked expect it held,
 * and it is released before calling a method that takes it.
 */
#include "internal/client/antivirus/care.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "internal/antivirus/assess.h"
#include "internal/antivirus/text.h"
#include "internal/base/strings.h"
#include "internal/base/wait.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kFirstWait = 10s;
constexpr base::Duration kReadEvery = 600s;
constexpr base::Duration kReadingLimit = 120s;
// A view older than this starts a background reading.
constexpr base::Duration kViewFresh = 60s;

// Automatic care: what counts as too old, and how long it waits before it tries a kind again.
constexpr base::Duration kRealTimeGap = 1h;
constexpr base::Duration kDefinitionsAge = 24h;
constexpr base::Duration kUpdateGap = 6h;
constexpr base::Duration kScanAge = 7 * 24h;
constexpr base::Duration kScanGap = 24h;

// The action words a PC may be asked for; the engine decides which of them it can do.
constexpr std::array<std::string_view, 8> kKinds = {"full",    "quick",    "folder",  "remove",
                                                    "update",  "install",  "firewall", "realtime"};

constexpr std::string_view kCouldNotRead = "Tarn Antivirus could not read ";

// A kind of its own, so that Command can tell a stopping feature from a refusal and leave the
// command for later.
constexpr base::ErrorKind ErrCareStopped{"antivirus care has stopped"};

// The reasons of a report as one log text: "[first second]".
std::string LogList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// A zero time means "never" and counts as too old. The age itself is still allowed: with 24h,
// exactly 24 hours is not older, one second more is.
bool OlderThan(base::Time t, base::Duration age, base::Time now) {
  return base::IsZero(t) || now - t > age;
}

}  // namespace

AntivirusCare::AntivirusCare(const FeatureEnv& env, AVEngineFactory engine)
    : AntivirusCare(env, std::move(engine), base::WithCancel(base::Context::Background())) {}

// Takes the context and its cancel function as one pair, so both members come from the same call.
// The host, configuration and clock are kept by reference and must outlive this object.
AntivirusCare::AntivirusCare(const FeatureEnv& env, AVEngineFactory engine,
                             std::pair<base::Context, base::CancelFn> life)
    : host_(env.host),
      cfg_(env.config),
      clock_(*env.config.clock),
      make_engine_(engine ? std::move(engine) : AVEngineFactory(antivirus::Default)),
      ctx_(std::move(life.first)),
      cancel_(std::move(life.second)) {}

// The tasks capture this, so they must have ended before the members go.
AntivirusCare::~AntivirusCare() { Stop(); }

void AntivirusCare::Start(const base::Context& ctx) {
  // ctx_ does not descend from the daemon's context, so its end has to be passed on here.
  ctx.OnDone(cancel_);
  std::lock_guard lock(mu_);
  // A second Start does nothing, and neither does one after Stop.
  if (started_ || stopping_) return;
  started_ = true;
  SpawnLocked("antivirus", [this] { Loop(); });
}

void AntivirusCare::Stop() {
  // Cancelled before the wait, so that running readings and actions are told to end instead of
  // using up their time limits.
  cancel_();
  std::vector<base::Task> tasks;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  // Waits without the lock, because the tasks need mu_ to finish. Once stopping_ is set no task
  // can be added, so the swapped list is complete.
  for (const base::Task& task : tasks) task.Wait();
}

bool AntivirusCare::SpawnLocked(std::string name, std::function<void()> fn) {
  if (stopping_) return false;
  // Ended tasks are dropped at each start, so the list does not grow for as long as the daemon
  // runs.
  std::erase_if(tasks_, [](const base::Task& task) { return task.Done(); });
  tasks_.push_back(base::StartTask(std::move(name), std::move(fn)));
  return true;
}

// ---- The task

void AntivirusCare::Loop() {
  base::Duration wait = kFirstWait;
  while (!ctx_.Done()) {
    uint64_t round = 0;
    {
      std::lock_guard lock(mu_);
      // A new number for this wait makes a late timer of an earlier wait harmless: Wake compares
      // the two.
      round = ++round_;
    }
    // Set before waiting_ becomes true, so when Quiet reports a waiting task its timer is already
    // in place and a fake clock can be advanced.
    const auto timer = clock_.AfterFunc(wait, [this, round] { Wake(round); });
    {
      std::unique_lock lock(mu_);
      waiting_ = true;
      base::WaitUntil(lock, wake_, ctx_, [this] { return woken_; });
      waiting_ = false;
      // The notice is cleared here and not before the wait. A Poke during the check below
      // therefore stays pending and ends the next wait at once.
      woken_ = false;
    }
    // After a Poke the timer is still running and has to be stopped.
    timer->Stop();
    if (ctx_.Done()) return;
    CheckNow(ctx_, true);
    // The next wait begins after the check, so a reading that takes 20 s puts 620 s between the
    // starts of two readings.
    wait = kReadEvery;
  }
}

void AntivirusCare::Wake(uint64_t round) {
  std::lock_guard lock(mu_);
  if (round != round_) return;  // a wait that has ended already
  woken_ = true;
  wake_.notify_all();
}

void AntivirusCare::Poke() {
  std::lock_guard lock(mu_);
  // Before Start there is no task to wake, and the notice would cut its first wait short.
  if (!started_) return;
  woken_ = true;
  wake_.notify_all();
}

bool AntivirusCare::Quiet() {
  std::lock_guard lock(mu_);
  // A waiting task with a notice pending is about to read, so it does not count as quiet.
  const bool task_waits = !started_ || stopping_ || (waiting_ && !woken_);
  return task_waits && !checking_ && busy_tasks_ == 0;
}

// ---- Readings

std::shared_ptr<antivirus::Engine> AntivirusCare::EngineOf() {
  std::lock_guard lock(mu_);
  // A separate flag, because the factory may give null: that answer is kept too and the factory is
  // not asked again. It runs under mu_, so it must not call back into this object.
  if (!chosen_) {
    engine_ = make_engine_(cfg_.state_dir);
    chosen_ = true;
  }
  return engine_;
}

bool AntivirusCare::SignedIn() {
  // Asks the host, so it must be called without mu_ held.
  const std::optional<State> st = host_.CurrentState();
  return st && !st->node_token.empty();
}

void AntivirusCare::CheckNow(const base::Context& ctx, bool care) {
  const std::shared_ptr<antivirus::Engine> engine = EngineOf();
  if (engine == nullptr || !SignedIn()) {
    // Without an engine or a signed-in PC the old findings are dropped, so neither the sync nor
    // the view shows them further.
    std::lock_guard lock(mu_);
    status_.reset();
    report_.reset();
    read_err_.clear();
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (checking_) {
      again_ = true;  // the running check reads once more
      return;
    }
    checking_ = true;
  }
  // Read clears checking_ itself, under the same lock with which it takes again_. Cleared here
  // instead, a request arriving in between could be lost.
  bool again = Read(ctx, *engine, care);
  while (again) again = Read(ctx, *engine, false);
}

bool AntivirusCare::Read(const base::Context& ctx, antivirus::Engine& engine, bool care) {
  // The lambda ends the time limit together with the reading, before the result is handled.
  base::Result<antivirus::Status> reading = [&] {
    auto [read_ctx, cancel] = base::WithTimeout(ctx, kReadingLimit, clock_);
    base::CancelOnExit end(cancel);
    return engine.Status(read_ctx);
  }();
  // Two clocks: the wall time dates the report, the monotonic time measures its age and is
  // unaffected when the wall clock is set.
  const base::Time now = clock_.Now();
  const base::MonoTime read_at = clock_.Mono();
  const std::string name = antivirus::NameOf(engine);

  std::unique_lock lock(mu_);
  // A request for one more reading is dropped once the context has ended, since that reading could
  // not succeed. checking_ stays true between two readings of the same check.
  const bool again = again_ && !ctx.Done();
  again_ = false;
  checking_ = again;
  if (!reading) {
    // Concerns the caller's context; when the 120 s limit runs out, ctx is still alive and the
    // failure is reported.
    if (ctx.Done()) return false;  // cut short by the caller: nothing to tell
    FailedLocked(name, now, reading.error());
    lock.unlock();
    cfg_.LogWarningf("antivirus: reading {}: {}", name, reading.error());
    return again;
  }
  auto report = std::make_shared<const control::AVReport>(antivirus::Assess(now, *reading));
  // A failed reading keeps the level of an earlier report, so recovering at the same level logs
  // nothing.
  const bool level_changed = report_ == nullptr || report_->level != report->level;
  status_ = *reading;
  report_ = report;
  report_read_at_ = read_at;
  read_err_.clear();
  LoadLocked();
  const bool care_may_run = !conf_.auto_off && !run_;
  lock.unlock();

  if (level_changed) cfg_.Logf("antivirus: {} {}", report->level, LogList(report->reasons));
  // Called after the unlock because Care and StartAction take mu_. When another reading follows,
  // this one is already outdated and care is left out.
  if (care && care_may_run && !again) Care(now, *reading);
  return again;
}

// The last good reading stays; the report says first that this reading failed. Earlier
// sentences of the same kind go, so a run of failures cannot make the report grow.
void AntivirusCare::FailedLocked(const std::string& engine_name, base::Time now,
                                 const base::Error& err) {
  read_err_ = err.Text();
  control::AVReport report;
  if (report_ != nullptr) {
    // Works on a copy, since others may hold the published report. The level and date of the last
    // good reading remain.
    report = *report_;
    report.reasons = {std::string(kCouldNotRead) + engine_name + " just now: " + err.Text()};
    for (const std::string& reason : report_->reasons) {
      if (!reason.starts_with(kCouldNotRead)) report.reasons.push_back(reason);
    }
  } else {
    report.level = "attention";
    report.engine = engine_name;
    report.checked = now;
    // Set just for a first report. Otherwise the age keeps counting from the earlier reading, so
    // views go on asking for a fresh one.
    report_read_at_ = clock_.Mono();
    report.reasons = {std::string(kCouldNotRead) + engine_name + ": " + err.Text()};
  }
  // Replaces the earlier checks, whose values may no longer hold.
  report.checks = {{.key = "read",
                    .name = "Protection",
                    .state = "warn",
                    .value = "Unknown",
                    .note = report.reasons.front()}};
  report_ = std::make_shared<const control::AVReport>(std::move(report));
}

// ---- Automatic care

void AntivirusCare::Care(base::Time now, const antivirus::Status& reading) {
  if (!reading.Primary()) return;  // another antivirus protects this PC
  // The engine's dates are compared on the wall clock; the gaps between tries are ages.
  const base::MonoTime tried = clock_.Mono();
  std::string kind;
  {
    std::lock_guard lock(mu_);
    // TryLocked notes the attempt, so it comes last in each condition and is asked just when the
    // care is due. If real-time protection is still off 10 minutes after a try, its 1h gap refuses
    // and the definitions get their turn.
    if (!reading.RealTime && TryLocked("realtime", kRealTimeGap, tried)) {
      kind = "realtime";
    } else if (OlderThan(reading.SigUpdated, kDefinitionsAge, now) &&
               TryLocked("update", kUpdateGap, tried)) {
      kind = "update";
    } else if (OlderThan(reading.LastScan(), kScanAge, now) &&
               TryLocked("quick", kScanGap, tried)) {
      kind = "quick";
    }
  }
  if (kind.empty()) return;
  // The attempt is already noted, so a kind that StartAction refuses also waits out its gap.
  cfg_.Logf("antivirus: {} (automatic)", antivirus::ActionName(kind));
  (void)StartAction(kind, "", kByAuto);
}

bool AntivirusCare::TryLocked(const std::string& kind, base::Duration gap, base::MonoTime now) {
  const auto last = tries_.find(kind);
  // The gap itself is enough: with 1h, a try after 59 minutes is refused and one after 60 is
  // allowed. A refusal leaves the noted time alone, so asking often does not push the next try
  // back.
  if (last != tries_.end() && now - last->second < gap) return false;
  tries_[kind] = now;
  return true;
}

// ---- Actions

base::Result<void> AntivirusCare::StartAction(std::string_view kind, std::string path,
                                              std::string_view by) {
  // Checked first, because the later checks and messages use the engine. All refusals up to the
  // lock leave the state untouched.
  std::shared_ptr<antivirus::Engine> engine = EngineOf();
  if (engine == nullptr) return base::Fail(base::Error("Tarn Antivirus works on Windows PCs"));
  if (std::ranges::find(kKinds, kind) == kKinds.end()) {
    return base::Fail(base::Errorf("unknown antivirus action {}", antivirus::Quote(kind)));
  }
  if (!antivirus::Can(engine.get(), kind)) {
    return base::Fail(
        base::Error(antivirus::NameOf(*engine) + " cannot be asked for that on this device"));
  }
  if (kind == "folder" && base::TrimSpace(path).empty()) {
    return base::Fail(base::Error("choose a folder to scan"));
  }

  std::lock_guard lock(mu_);
  if (run_) {
    // The detail carries the running kind, which Command needs to decide whether the account's
    // wish is already being met.
    return base::Fail(
        base::Error(antivirus::ActionName(run_->kind) + " is running; wait for it to finish")
            .WithDetail(AVBusy{.kind = run_->kind}));
  }
  AVAction action{.kind = std::string(kind),
                  .name = antivirus::ActionName(kind),
                  .path = std::move(path),
                  .by = std::string(by),
                  .started = clock_.Now()};
  // Started with mu_ held: the task may run at once, but it cannot reset run_ before it is set
  // below. The lambda has its own copy of the action and shares the engine.
  if (!SpawnLocked("antivirus action",
                   [this, engine, action] { RunAction(engine, action); })) {
    return base::Fail(base::Error(ErrCareStopped));
  }
  run_ = std::move(action);
  // Counts beyond run_, which is reset before the reading that follows the action.
  ++busy_tasks_;
  return {};
}

void AntivirusCare::RunAction(std::shared_ptr<antivirus::Engine> engine, AVAction action) {
  const base::Result<void> done = [&] {
    // Uses the feature's context, so the action outlives the request that started it and ends with
    // Stop.
    auto [ctx, cancel] = base::WithTimeout(ctx_, antivirus::Timeout(action.kind), clock_);
    base::CancelOnExit end(cancel);
    return antivirus::Run(ctx, *engine, action.kind, action.path);
  }();
  action.ended = clock_.Now();
  if (!done) {
    action.error = done.error().Text();
    cfg_.LogErrorf("antivirus: {} failed: {}", action.name, done.error());
  }
  {
    std::lock_guard lock(mu_);
    // Reset before the new reading, so the report no longer names the action as running and
    // another one may start.
    run_.reset();
    last_ = std::move(action);
  }
  if (!ctx_.Done()) CheckNow(ctx_, false);  // the report shows what the action changed
  std::lock_guard lock(mu_);
  // Comes last, so Quiet stays false until the follow-up reading is over.
  --busy_tasks_;
}

base::Result<void> AntivirusCare::Run(std::string_view kind, std::string_view path) {
  return StartAction(kind, std::string(path), kByYou);
}

// ---- The sync's side

AntivirusCare::Heartbeat AntivirusCare::Beat() {
  std::lock_guard lock(mu_);
  // Loaded first, so that after a restart the sync hears the stored command number and not 0.
  LoadLocked();
  Heartbeat beat{.done = conf_.done_cmd};
  if (report_ != nullptr) {
    beat.report = *report_;
    if (run_) beat.report->running = run_->kind;
  }
  return beat;
}

void AntivirusCare::Command(const std::optional<control::AVCommand>& cmd) {
  if (!cmd) return;
  {
    std::lock_guard lock(mu_);
    LoadLocked();
    // Syncs may repeat a command or bring an older one; numbers up to the last one done are
    // ignored.
    if (cmd->id <= conf_.done_cmd) return;
  }
  if (auto started = StartAction(cmd->kind, "", kByAccount); !started) {
    const AVBusy* busy = base::As<AVBusy>(started.error());
    // Another kind runs, or the feature stops: a later sync brings the command again.
    if ((busy != nullptr && busy->kind != cmd->kind) || base::Is(started.error(), ErrCareStopped)) {
      return;
    }
    // When the wanted kind is already running, the command counts as done without a log entry.
    // Other refusals are logged and count as done too, so they are not tried at each sync.
    if (busy == nullptr) {
      cfg_.LogErrorf("antivirus: account page asked for {}: {}", cmd->kind, started.error());
    }
  }
  std::lock_guard lock(mu_);
  // The lock was free while the action started, so another call may have stored a higher number;
  // max keeps it from going back.
  conf_.done_cmd = std::max(conf_.done_cmd, cmd->id);
  SaveLocked();
}

// ---- The local API's side

AVView AntivirusCare::View() {
  // Fetched before the lock below, because EngineOf takes mu_ itself.
  const std::shared_ptr<antivirus::Engine> engine = EngineOf();
  AVView view{.supported = engine != nullptr};
  if (engine != nullptr) view.engine = antivirus::NameOf(*engine);

  std::lock_guard lock(mu_);
  LoadLocked();
  view.automatic = !conf_.auto_off;
  if (report_ != nullptr) {
    view.report = *report_;
    if (run_) view.report->running = run_->kind;
  }
  if (status_) {
    view.primary = status_->Primary();
    view.tamper = status_->Tamper;
    view.mode = status_->Mode;
    view.engine_version = status_->EngineVersion;
    view.product_version = status_->ProductVersion;
  }
  view.error = read_err_;
  view.running = run_;
  view.last = last_;

  const bool stale = report_ == nullptr || clock_.Mono() - report_read_at_ > kViewFresh;
  // Spawning comes last since it has an effect. The new task cannot clear refreshing_ before it is
  // set below, because this method still holds mu_.
  if (view.supported && started_ && stale && !checking_ && !refreshing_ &&
      SpawnLocked("antivirus reading", [this] {
        CheckNow(ctx_, false);
        std::lock_guard done(mu_);
        refreshing_ = false;
        --busy_tasks_;
      })) {
    refreshing_ = true;
    ++busy_tasks_;
  }
  return view;
}

AVView AntivirusCare::Check(const base::Context& ctx) {
  // An automatic action started by this check goes on in the background, so the view may show it
  // as running.
  CheckNow(ctx, true);
  return View();
}

base::Result<void> AntivirusCare::SetAuto(bool on) {
  {
    std::lock_guard lock(mu_);
    LoadLocked();
    conf_.auto_off = !on;
    SaveLocked();
  }
  // Outside the block above, because Poke takes mu_ too. Before Start it has no effect.
  if (on) Poke();
  return {};
}

// ---- Backup's side

bool AntivirusCare::CanScanFolders() { return antivirus::Can(EngineOf().get(), "folder"); }

std::string AntivirusCare::ScannerName() {
  const std::shared_ptr<antivirus::Engine> engine = EngineOf();
  return engine != nullptr ? antivirus::ScannerName(*engine) : std::string();
}

base::Result<std::vector<HeldBack>> AntivirusCare::CheckRestored(
    const base::Context& ctx, const std::vector<std::string>& folders) {
  const std::shared_ptr<antivirus::Engine> engine = EngineOf();
  if (engine == nullptr) return base::Fail(base::Error("Tarn Antivirus works on Windows PCs"));
  // The qualifier is needed, as the member's name hides the free function. The scan is not entered
  // in run_, so it neither waits for an action nor blocks one.
  return client::CheckRestored(ctx, *engine, clock_, folders);
}

std::shared_ptr<const control::AVReport> AntivirusCare::Report() {
  std::lock_guard lock(mu_);
  return report_;
}

// ---- Settings

void AntivirusCare::LoadLocked() {
  if (loaded_) return;
  // Set whatever the load gives, so the file is read once per object and cannot overwrite later
  // changes in memory.
  loaded_ = true;
  LoadAVSettings(cfg_.state_dir, conf_);
}

// A failed write leaves the old file; the feature runs on with what it holds.
void AntivirusCare::SaveLocked() { (void)SaveAVSettings(cfg_.state_dir, conf_); }

std::shared_ptr<AntivirusCare> NewAntivirusCare(const FeatureEnv& env) {
  return std::make_shared<AntivirusCare>(env);
}

}  // namespace tarn::client
