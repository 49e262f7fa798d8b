// The backup scheduler and one run of it.
#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/backup/check.h"
#include "internal/backup/http_store.h"
#include "internal/backup/retention.h"
#include "internal/backup/run.h"
#include "internal/base/strings.h"
#include "internal/base/wait.h"
#include "internal/client/backup/as_user.h"
#include "internal/client/backup/feature.h"
#include "internal/client/peers.h"
#include "internal/platform/heap.h"

namespace tarn::client {

namespace {

// Indexed by tm_mon, which counts from 0, so January has to stay first.
constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// localtime_r fills the caller's own struct, so tasks formatting times at once don't share the
// static buffer that localtime would use.
std::tm LocalTm(base::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

// The newest snapshot of the store and its summary, or none (a store without snapshots, or
// one whose summary does not open). Only a store that stopped answering is an error: the run
// would wait for it again at once.
struct Latest {
  std::string name;
  backup::Snapshot summary;
};
base::Result<std::optional<Latest>> LatestSnapshot(const base::Context& ctx, backup::Store& store,
                                                   const backup::Cipher& cipher) {
  auto snaps = store.Snapshots(ctx);
  if (!snaps) {
    if (base::Is(snaps.error(), backup::ErrNoAnswer)) return base::Fail(snaps.error());
    // Other listing errors count as no snapshot: the run then goes ahead without a parent instead
    // of failing.
    return std::nullopt;
  }
  if (snaps->empty()) return std::nullopt;
  // Relies on Snapshots listing the oldest first, since the last entry is taken as the newest.
  auto summary = backup::OpenMeta(cipher, snaps->back().name, snaps->back().meta);
  if (!summary) return std::nullopt;
  return Latest{snaps->back().name, std::move(*summary)};
}

// Used for log lines only. The integer division drops the remainder, so 1,900,000 new bytes are
// logged as 1 MB.
constexpr int64_t kMB = 1 << 20;
// Bounds the list of skips saved with the result; the full number still goes into result.skipped.
constexpr size_t kKeptSkips = 25;
constexpr size_t kMostNotes = 5;

}  // namespace

std::string DayMonth(base::Time t) {
  const std::tm tm = LocalTm(t);
  // For the fifth day with tm_mon 2 this gives "5 March".
  return fmt::format("{} {}", tm.tm_mday, kMonths[tm.tm_mon]);
}

std::string DayMonthTime(base::Time t) {
  const std::tm tm = LocalTm(t);
  return fmt::format("{} {} {:02}:{:02}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_hour, tm.tm_min);
}

std::string WholeSeconds(base::Duration d) {
  // The cast cuts towards zero, so 59.9 seconds are shown as 59.
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

// ---- The scheduler

void BackupFeature::Wake() {
  // The flag changes under the same mutex the loop waits with, so a wake that comes between the
  // loop's test and its sleep is not lost.
  std::lock_guard lock(mu_);
  woken_ = true;
  wake_cv_.notify_all();
}

// Waits for a tick or a wake and takes one step; at most one backup runs, inside this task,
// and what arrives meanwhile collapses into one pending wake.
void BackupFeature::Loop() {
  while (!ctx_.Done()) {
    // Armed anew on each round, so the interval counts from the end of the previous step and a
    // long backup doesn't pile up ticks.
    const auto tick = clock_.AfterFunc(kBackupTick, [this] { Wake(); });
    {
      std::unique_lock lock(mu_);
      base::WaitUntil(lock, wake_cv_, ctx_, [this] { return woken_; });
      // Cleared before the step, not after it: a wake that arrives while a backup runs stays set
      // and brings another round at once.
      woken_ = false;
    }
    // After an early wake the tick is still pending; left alone, it would set off an extra step
    // later.
    tick->Stop();
    if (ctx_.Done()) return;
    MaybeBackup();
  }
}

// Decides whether a run is due and where it goes. A failure to find the place is saved as a
// result, while a gate that isn't met returns silently and is tried again on the next step.
void BackupFeature::MaybeBackup() {
  auto st = host_.CurrentState();
  if (!st) return;
  const BackupSettings& b = st->backup;
  if (!b.enabled || (b.target == 0 && b.local.empty()) || b.folders.empty()) return;
  // Only a backup to another device needs the mesh. Returning before force_ is taken keeps a
  // forced request pending until the mesh is up.
  if (b.local.empty() && !MeshUp()) return;
  bool forced = false;
  {
    std::lock_guard lock(mu_);
    // Read and cleared under one lock, so one request can't force two runs.
    forced = force_;
    force_ = false;
    if (job_) return;
  }
  // Forcing skips only the due time; the gates above hold for a forced run too.
  if (!forced && clock_.Now() < NextBackup(*st)) return;
  BackupPlace place;
  if (!b.local.empty()) {
    // The folder is tested with the rights of the user who chose it, the same rights the run will
    // have.
    if (auto ready = AsUser(b.chosen_by, [&] { return LocalReady(b.local); }); !ready) {
      SetResult({.time = clock_.Now(), .error = ready.error().Text()});
      return;
    }
    place.local = b.local;
    place.user = b.chosen_by;
  } else {
    const control::Node* node = PeerByID(st->peers, b.target);
    if (node == nullptr) {
      SetResult({.time = clock_.Now(),
                 .error = "the device that keeps the backups is no longer on your network"});
      return;
    }
    place.node = *node;
  }
  RunBackup(*st, place);
}

void BackupFeature::SetResult(BackupResult result) {
  (void)host_.ChangeState([&](State& s) { s.last_backup = std::move(result); });
}

// Publishes the job, runs BackupOnce as the user, then turns its manifest or error into the saved
// result. The manifest is kept as parent_, so the next run can build on it without reading the
// store.
void BackupFeature::RunBackup(const State& st, const BackupPlace& place) {
  // Before the run's upload tasks start: their memory stays near what the run holds.
  platform::BoundHeapPools();
  // A child of the service's context: cancelling the job ends this run alone, while stopping the
  // service ends both.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::CancelOnExit end_run(cancel);
  auto job = std::make_shared<Job>();
  job->cancel = cancel;
  job->since = clock_.Now();
  job->started = clock_.Mono();
  std::shared_ptr<backup::Manifest> parent;
  {
    std::lock_guard lock(mu_);
    job_ = job;
    parent = parent_;
  }
  BackupResult result{.time = job->since};
  // SetResult replaces the whole record, so the store check's schedule and findings are carried
  // over here. Without that, each run would look like the first to CheckStore and the check would
  // never come due.
  if (st.last_backup) {
    result.store_check_due = st.last_backup->store_check_due;
    result.store_checked = st.last_backup->store_checked;
    result.store_damage = st.last_backup->store_damage;
  }
  // The folders are read as the user who chose them, who may not read everything the
  // service may.
  auto made = AsUser(st.backup.chosen_by,
                     [&] { return BackupOnce(ctx, st, parent, *job, place, result); });
  if (!made) {
    // The run's context is done but the service's is not, so the job itself was cancelled. That is
    // saved as a plain word and not logged as an error.
    if (ctx.Done() && !ctx_.Done()) {
      result.error = "cancelled";
    } else {
      result.error = made.error().Text();
      config_.LogErrorf("backup: {}", made.error());
    }
  } else {
    const backup::Manifest& m = *made;
    result.ok = true;
    result.snapshot = m.name;
    result.files = m.files;
    result.bytes = m.bytes;
    result.new_bytes = m.new_bytes;
    result.skipped = m.skipped;
    // With 40 skips the first 25 are kept, with 3 all of them; the min keeps the end iterator
    // inside the list.
    result.skips.assign(m.skips.begin(),
                        m.skips.begin() + static_cast<std::ptrdiff_t>(std::min(m.skips.size(), kKeptSkips)));
    result.checked = m.checked;
    result.alert = m.alert;
    result.lock_days = job->lock_days;
    if (m.alert) {
      config_.LogErrorf("backup: ALERT ({}): {}", m.alert->level,
                        fmt::format("{}", fmt::join(m.alert->reasons, " ")));
    }
    config_.Logf("backup: {} files ({} MB) to {}, {} MB new, {} skipped, {}", m.files,
                 m.bytes / kMB, place.String(), m.new_bytes / kMB, m.skipped,
                 WholeSeconds(m.duration));
    // Moves the manifest out from under m, so everything read through m has to come before this
    // line.
    auto shared = std::make_shared<backup::Manifest>(std::move(*made));
    // Done before the manifest is shared and outside the lock, so nobody sees it without its index
    // or waits for it.
    shared->Index();
    std::lock_guard lock(mu_);
    parent_ = std::move(shared);
  }
  // Covers housekeeping and the store check as well, unlike the m.duration logged above.
  result.duration = clock_.Mono() - job->started;
  // Saved before job_ is cleared, so there is no moment when the run has vanished but its result
  // isn't there yet.
  SetResult(std::move(result));
  cancel();
  {
    std::lock_guard lock(mu_);
    job_.reset();
  }
  // The run's lists and the manifest before this one are gone; the service lives on until
  // the next run without the room they took.
  platform::ReturnFreeHeap();
}

// One run in order: open the store, find the parent, back up, housekeep, check the store. Errors
// up to the backup itself fail the run; later ones are only logged, because the snapshot is
// already made.
base::Result<backup::Manifest> BackupFeature::BackupOnce(
    const base::Context& ctx, const State& st, const std::shared_ptr<backup::Manifest>& parent,
    Job& job, const BackupPlace& place, BackupResult& result) {
  std::vector<std::string> skip_dirs;
  if (st.backup_store.enabled && !st.backup_store.path.empty()) {
    skip_dirs.push_back(st.backup_store.path);
  }
  // If the destination lies inside a chosen folder, each run would otherwise back up the chunks
  // written by the one before, and the store would feed on itself.
  if (place.Local()) skip_dirs.push_back(place.local);
  auto key = backup::ParseKey(st.backup.key);
  if (!key) return base::Fail(base::Error("no backup key yet; switch backup off and on again"));
  const backup::Cipher cipher = key->Cipher();
  auto store = PlaceStore(st.node_id, st.device_name, true, place);
  if (!store) return base::Fail(store.error());
  // The cast gives null for any other kind of store, which then skips this probe and leaves
  // job.lock_days as it was.
  if (auto* remote = dynamic_cast<backup::HTTPStore*>(store->get())) {
    // The limit sits on its own context, so a silent device fails the run within 15 seconds while
    // the backup proper gets no such deadline.
    auto [info_ctx, stop] = base::WithTimeout(ctx, std::chrono::seconds(15), clock_);
    base::CancelOnExit stop_info(stop);
    auto info = remote->Info(info_ctx);
    if (!info) {
      return base::Fail(base::Errorf("{} cannot be reached for backups: {}", place.String(),
                                     info.error()));
    }
    job.lock_days = info->lock_days;
  }
  // The manifest the service keeps from its last run; else the newest in the store, read by
  // the run when it needs it rather than held beside its own.
  std::shared_ptr<backup::ParentSnapshot> from;
  // Stays zero when there is no earlier snapshot; Threats then reports active threats only.
  base::Time since{};
  if (parent) {
    from = backup::ParentInMemory(parent);
    since = parent->time.at;
  } else {
    auto latest = LatestSnapshot(ctx, **store, cipher);
    if (!latest) {
      return base::Fail(base::Errorf("{} stopped answering during the backup: {}",
                                     place.String(), latest.error()));
    }
    if (*latest) {
      from = backup::ParentInStore(**store, cipher, (*latest)->name);
      since = (*latest)->summary.time.at;
    }
  }
  // Holds pointers to the store and cipher and a reference to job, so these have to outlive the
  // call to Run.
  backup::Options options{
      .store = store->get(),
      .cipher = &cipher,
      .roots = st.backup.folders,
      .skip_dirs = skip_dirs,
      .parent = std::move(from),
      .on_parent_unread =
          [this](const base::Error& err) {
            config_.LogErrorf("backup: the last snapshot does not open ({}): reading all", err);
          },
      .device = st.device_name,
      .device_id = st.node_id,
      .on_progress = [&job](backup::Progress p) { job.Set(std::move(p)); },
      .acked = st.backup.acked,
      .threats = Threats(st.backup.folders, since),
      .clock = &clock_,
  };
  auto made = backup::Run(ctx, std::move(options));
  if (!made && base::Is(made.error(), backup::ErrNoAnswer)) {
    return base::Fail(base::Errorf("{} stopped answering during the backup: {}", place.String(),
                                   made.error()));
  }
  if (!made) return base::Fail(made.error());
  backup::Policy policy{.acked = st.backup.acked};
  const backup::Housekept kept = backup::Housekeep(ctx, **store, cipher, clock_.Now(), policy);
  if (kept.err) {
    config_.Logf("backup: housekeeping: {}", *kept.err);
  } else if (kept.result.paused) {
    config_.Logf(
        "backup: housekeeping paused: the newest backup is marked as possible ransomware, so "
        "nothing older is forgotten");
  } else if (kept.result.dropped > 0) {
    config_.Logf("backup: housekeeping dropped {} old snapshots and {} chunks ({} MB)",
                 kept.result.dropped, kept.result.chunks, kept.result.freed / kMB);
  }
  // Comes after housekeeping, so chunks just dropped aren't read back for nothing.
  CheckStore(ctx, **store, cipher, job, result);
  return made;
}

// Reads every chunk of the store back now and then: a damaged one is taken out, so that the
// next backup of its content stores it again instead of building on it, and named in the
// result. The first check counts from the first backup.
void BackupFeature::CheckStore(const base::Context& ctx, backup::Store& store,
                               const backup::Cipher& cipher, Job& job, BackupResult& result) {
  const base::Time now = clock_.Now();
  // No check is scheduled yet: this run only sets the date, one full interval ahead.
  if (base::IsZero(result.store_check_due)) {
    result.store_check_due = now + kStoreCheckEvery;
    return;
  }
  if (now < result.store_check_due) return;
  auto report = backup::Check(
      ctx, store, cipher,
      {.read_data = true, .repair = true, .on_progress = [&job](backup::Progress p) {
         job.Set(std::move(p));
       }});
  // The due time is left in the past, so the next successful backup tries the check again, and the
  // earlier findings stay.
  if (!report) {
    config_.Logf("backup: checking the store: {}", report.error());
    return;
  }
  result.store_check_due = now + kStoreCheckEvery;
  result.store_checked = now;
  // Findings are replaced only by a finished check, so damage from an older one doesn't linger
  // once a new check has passed.
  result.store_damage.clear();
  for (const auto& p : report->problems) result.store_damage.push_back(p.what + ": " + p.reason);
  if (report->problems.empty()) {
    config_.Logf("backup: the store's check read {} chunks back: no damage", report->read);
  } else {
    config_.LogErrorf("backup: the store's check found {} problems: {}", report->problems.size(),
                      fmt::format("{}", fmt::join(result.store_damage, "; ")));
  }
}

// Builds the antivirus notes handed to the run: threats inside the backed-up folders, in the
// report's order, at most kMostNotes of them.
std::vector<std::string> BackupFeature::Threats(const std::vector<std::string>& folders,
                                                base::Time since) {
  std::vector<std::string> notes;
  if (!antivirus_) return notes;
  const std::shared_ptr<const control::AVReport> report = antivirus_->Report();
  if (!report) return notes;
  for (const control::AVThreat& threat : report->threats) {
    // An active threat counts whatever its age, an inactive one only if it is newer than the last
    // backup. With that backup on 10 March, an inactive threat of 9 March is left out and one of
    // 12 March is noted.
    const bool considered = threat.active ? !threat.file.empty()
                                          : !base::IsZero(since) && threat.time > since;
    if (!considered || threat.file.empty()) continue;
    // One match is enough, so a file under two nested folders still gives a single note.
    const bool inside = std::ranges::any_of(
        folders, [&](const std::string& folder) { return InsidePath(threat.file, folder); });
    if (!inside) continue;
    std::string note = fmt::format("{} found {} in {}", report->engine, threat.name, threat.file);
    if (!base::IsZero(threat.time)) note += " on " + DayMonth(threat.time);
    if (!threat.status.empty()) note += fmt::format(" ({})", LowerCase(threat.status));
    note += ".";
    notes.push_back(std::move(note));
    if (notes.size() == kMostNotes) break;
  }
  return notes;
}

}  // namespace tarn::client
