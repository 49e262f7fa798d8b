/*
 * Keeps the backup settings, starts and stops the background tasks and opens the place that holds
 * the copies: a local folder, used as the user who chose it, or another device. Settings change
 * through host_.ChangeState, while mu_ guards the running state such as job_, restore_ and tasks_.
 * Start launches the scheduler loop once; SetBackup and BackupNow only wake it and do not copy
 * files themselves. Stop cancels first, then wakes the loop and waits for the tasks without
 * holding mu_.
 */
#include "internal/client/backup/feature.h"

#include <filesystem>

#include <fmt/format.h>

#include "internal/backup/dir_store.h"
#include "internal/backup/http_store.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/client/backup/as_user.h"
#include "internal/client/backup/report.h"
#include "internal/client/errors.h"
#include "internal/client/peers.h"

namespace tarn::client {

namespace fs = std::filesystem;

namespace {

base::Error NotLoggedIn() { return base::Error(ErrNotLoggedIn); }

// The stored interval, or the hour it counts as when it does not read or is under 15 minutes.
base::Duration Every(const std::string& every) {
  auto d = base::ParseDuration(every);
  // SetBackup refuses such values, so this covers a state that got one in another way: 10m counts
  // as an hour, 15m stands.
  if (!d || *d < std::chrono::minutes(15)) return std::chrono::hours(1);
  return *d;
}

}  // namespace

int64_t StoreLockDays(int64_t setting) {
  // A negative setting means no lock and 0 means not set: -1 gives 0 days, 0 gives 14, 30 gives
  // 30.
  if (setting < 0) return 0;
  return setting == 0 ? 14 : setting;
}

base::Time NextBackup(const State& st) {
  // Without an earlier backup this is the epoch, which has long passed, so the first one is due at
  // once.
  if (!st.last_backup) return base::Time{};
  // After a failure the retry delay replaces the chosen interval. Both count from the time of the
  // last backup.
  if (!st.last_backup->ok) return st.last_backup->time + kBackupRetry;
  return st.last_backup->time + Every(st.backup.every);
}

void BackupFeature::Job::Set(backup::Progress p) {
  // The working task writes while views read, so progress is replaced and copied whole under the
  // lock.
  std::lock_guard lock(mu);
  progress = std::move(p);
}

backup::Progress BackupFeature::Job::Get() {
  std::lock_guard lock(mu);
  return progress;
}

BackupFeature::BackupFeature(const FeatureEnv& env, std::shared_ptr<BackupAntivirus> antivirus)
    : host_(env.host), config_(env.config), clock_(*env.config.clock),
      antivirus_(std::move(antivirus)) {}

// Tasks hold a plain pointer to this object, so they must have ended before its members go.
BackupFeature::~BackupFeature() { Stop(); }

void BackupFeature::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // A second Start does nothing, and neither does one that comes after Stop.
  if (started_ || stopping_) return;
  started_ = true;
  auto [own, cancel] = base::WithCancel(ctx);
  ctx_ = own;
  cancel_ = cancel;
  // Started with mu_ held, so once the loop has taken the lock it finds ctx_ and cancel_ set.
  tasks_.push_back(base::StartTask("backup", [this] { Loop(); }));
}

void BackupFeature::Stop() {
  std::vector<base::Task> tasks;
  std::shared_ptr<RestoreRecord> restore;
  base::CancelFn cancel;
  {
    std::lock_guard lock(mu_);
    // Set before anything is cancelled, so that StartRestore adds no new work from here on.
    stopping_ = true;
    cancel = cancel_;
    restore = restore_;
  }
  // Outside the lock: the scheduler's wait takes it when its context ends.
  cancel();
  // Comes after the cancel, so a scheduler that wakes finds its context ended.
  wake_cv_.notify_all();
  if (restore) restore->job.cancel();
  StopStore();
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but waited for without it, because a task may need mu_ to finish. A
    // later Stop finds the list empty and returns.
    tasks.swap(tasks_);
  }
  for (const base::Task& task : tasks) task.Wait();
}

void BackupFeature::Spawn(std::string name, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Finished tasks are dropped whenever one is added, so the list does not grow for as long as the
  // program runs.
  std::erase_if(tasks_, [](const base::Task& task) { return task.Done(); });
  tasks_.push_back(base::StartTask(std::move(name), std::move(fn)));
}

std::string BackupFeature::DefaultStorePath() const {
  // Without a state folder the path starts from the current directory; fs::absolute then makes it
  // a full one.
  const std::string dir = config_.state_dir.empty() ? std::string(".") : config_.state_dir;
  return CleanPath((fs::absolute(dir) / "NEXLOR Tarn Backups").string());
}

bool BackupFeature::MeshUp() {
  std::lock_guard lock(mu_);
  return mesh_up_;
}

// ---- Settings

namespace {

// The checks of another device as the place for this PC's backups.
base::Result<void> CheckTargetDevice(const State& st, uint32_t target) {
  if (target == 0) {
    return base::Fail(base::Error("choose the device or the folder that will keep the backups"));
  }
  // Another device is reached over the network, so copies on this PC go through the local folder
  // setting instead.
  if (target == st.node_id) {
    return base::Fail(
        base::Error("to keep the copies on this PC, choose a folder or an external drive here"));
  }
  const control::Node* peer = PeerByID(st.peers, target);
  if (peer == nullptr) return base::Fail(base::Error("that device is not on your network"));
  // Judged by the peer list in the saved state; the device itself is not asked.
  if (!peer->backup_store) {
    return base::Fail(base::Errorf(
        "{} does not keep backups yet: open NEXLOR Tarn there and switch on \"Keep other "
        "devices' backups on this PC\"",
        peer->name));
  }
  return {};
}

}  // namespace

base::Result<void> BackupFeature::SetBackup(const base::Context& ctx, const BackupRequest& request,
                                            const std::optional<platform::Account>& as) {
  auto st = host_.CurrentState();
  if (!st) return base::Fail(NotLoggedIn());
  if (st->anonymous && request.enabled) return base::Fail(NeedsAccount("use this"));
  const std::vector<std::string> folders = CleanFolders(request.folders);
  std::string local = CleanPath(base::TrimSpace(request.local));
  // A local folder wins and clears the target, so the settings never name two places at once.
  uint32_t target = local.empty() ? request.target : 0;
  const std::string every = request.every.empty() ? std::string("1h") : request.every;
  // Checked even when backup is being switched off, because the interval is saved either way.
  if (auto d = base::ParseDuration(every); !d || *d < std::chrono::minutes(15)) {
    return base::Fail(base::Error("choose how often to back up: 15m, 1h, 6h or 24h"));
  }
  if (request.enabled) {
    if (folders.empty()) return base::Fail(base::Error("choose at least one folder to back up"));
    // The folders and the backup folder as the asking user finds them.
    auto checked = platform::AsAccount(as, [&]() -> base::Result<void> {
      for (const std::string& folder : folders) {
        if (!fs::path(folder).is_absolute()) {
          return base::Fail(base::Errorf("{} is not a full path", folder));
        }
        std::error_code ec;
        // Looks at the path itself without following a link, so a link counts as found even if
        // what it points to is absent.
        if (!fs::exists(fs::symlink_status(folder, ec))) {
          return base::Fail(base::Errorf("folder not found: {}", folder));
        }
      }
      if (!local.empty()) return CheckLocalTarget(local, folders);
      return {};
    });
    if (!checked) return checked;
    if (local.empty()) {
      if (auto device = CheckTargetDevice(*st, target); !device) return device;
    }
  }
  bool moved = false;
  std::optional<base::Error> key_error;
  auto saved = host_.ChangeState([&](State& s) {
    BackupSettings& b = s.backup;
    // Compared before the new values overwrite the old ones below.
    moved = b.target != target || b.local != local;
    // A key is made only once. Later changes keep it, because the snapshots already stored open
    // only with the key they were made with.
    if (b.key.empty()) {
      auto key = backup::NewKey();
      if (!key) {
        // Leaves before any setting is touched. The lambda cannot return the error, so key_error
        // carries it out and is checked before saved, which may well report success.
        key_error = key.error();
        return;
      }
      b.key = base::HexEncode(key->Bytes());
      b.key_escrowed = false;
    }
    b.enabled = request.enabled;
    b.target = target;
    b.local = local;
    b.folders = folders;
    b.every = every;
    // Written anew on each save, so the place is used as whoever saved last; that user's access
    // was checked above if backup is on.
    b.chosen_by = ChosenBy(as);
  });
  if (key_error) return base::Fail(*key_error);
  if (!saved) return saved;
  if (moved) {
    std::lock_guard lock(mu_);
    // Dropped only when the place changes; a new choice of folders or interval keeps it.
    parent_.reset();
  }
  if (!request.enabled) return {};
  // Read again because st is older than the change and may lack the key that was just made.
  if (auto now = host_.CurrentState(); now) {
    if (auto api = host_.ControlClient(); api) {
      // A failure here does not undo the saved settings. key_escrowed stays false, which marks the
      // key as still to be sent.
      if (auto escrow = EscrowKey(ctx, *now, *api); !escrow) {
        config_.Logf("backup: key escrow: {} (will retry)", escrow.error());
      }
    }
  }
  Wake();
  return {};
}

base::Result<void> BackupFeature::EscrowKey(const base::Context& ctx, const State& st,
                                            const control::Client& api) {
  if (st.backup.key_escrowed || st.backup.key.empty()) return {};
  const std::string key = st.backup.key;
  // Sent outside ChangeState, so the state may change in the meantime; the copy in key is what the
  // check below compares with.
  if (auto put = api.PutBackupKey(ctx, st.node_token, key, st.device_name);
      !put) {
    return put;
  }
  // Only the key that was sent counts as escrowed.
  (void)host_.ChangeState([&](State& s) {
    if (s.backup.key == key) s.backup.key_escrowed = true;
  });
  return {};
}

// ---- Actions

base::Result<void> BackupFeature::BackupNow() {
  auto st = host_.CurrentState();
  if (!st) return base::Fail(NotLoggedIn());
  const BackupSettings& b = st->backup;
  if (!b.enabled || (b.target == 0 && b.local.empty())) {
    return base::Fail(base::Error("backup is not set up yet"));
  }
  if (!b.local.empty()) {
    // Tried right away as the user who chose the folder, so that a missing drive is reported to
    // the caller and not only by the later run.
    if (auto ready = AsUser(b.chosen_by, [&] { return LocalReady(b.local); }); !ready) {
      return ready;
    }
  } else if (!MeshUp()) {
    return base::Fail(base::Error("connect the network first"));
  }
  {
    std::lock_guard lock(mu_);
    if (job_) return base::Fail(base::Error("a backup is already running"));
    // Only asks for a run: the scheduler does it after Wake. Set under the same lock as the check
    // of job_, so no run can begin between the two.
    force_ = true;
  }
  Wake();
  return {};
}

void BackupFeature::Cancel() {
  std::shared_ptr<Job> job;
  std::shared_ptr<RestoreRecord> restore;
  {
    std::lock_guard lock(mu_);
    job = job_;
    restore = restore_;
  }
  // Cancelled on copies taken under the lock, because a cancel can wake a task that wants mu_. The
  // shared pointers keep both records alive until then.
  if (job) job->cancel();
  if (restore && restore->Snapshot().running) restore->job.cancel();
}

base::Result<void> BackupFeature::AckAlert() {
  if (!host_.CurrentState()) return base::Fail(NotLoggedIn());
  std::optional<base::Error> failed;
  std::string since;
  auto saved = host_.ChangeState([&](State& s) {
    // Looked up inside the change, so the alert that gets cleared is the one open in the state
    // being saved.
    const backup::Alert* alert = OpenAlert(s);
    if (alert == nullptr) {
      failed = base::Error("there is no backup alert to clear");
      return;
    }
    // Copied before acked grows, because alert points at data that OpenAlert found and the change
    // may affect.
    const std::string first = alert->first;
    since = DayMonthTime(alert->since);
    s.backup.acked.push_back(first);
    // Keeps the newest 20: with 21 entries, only the oldest goes.
    if (s.backup.acked.size() > 20) {
      s.backup.acked.erase(s.backup.acked.begin(), s.backup.acked.end() - 20);
    }
  });
  if (failed) return base::Fail(*failed);
  if (!saved) return saved;
  config_.Logf("backup: the alert of {} was cleared at this PC", since);
  return {};
}

bool BackupFeature::Busy() {
  std::lock_guard lock(mu_);
  return job_ != nullptr || (restore_ && restore_->Snapshot().running);
}

// ---- The view

BackupView BackupFeature::View() {
  // Works when logged out too: the default path, the scanner and the running jobs are filled in
  // without a state.
  auto st = host_.CurrentState();
  BackupView v;
  v.network_up = MeshUp();
  v.store.default_path = DefaultStorePath();
  if (st) {
    const BackupSettings& b = st->backup;
    v.enabled = b.enabled;
    v.target = b.target;
    v.local = b.local;
    v.folders = b.folders;
    if (!b.every.empty()) v.every = b.every;
    v.key_escrowed = b.key_escrowed;
    v.last = st->last_backup;
    if (b.enabled) v.next = NextBackup(*st);
    v.store.enabled = st->backup_store.enabled;
    v.store.path = st->backup_store.path;
    v.store.lock_days = st->backup_store.lock_days;
    // lock_days is the raw setting and lock the days in effect, so an unset 0 shows beside the 14
    // it stands for.
    v.store.lock = StoreLockDays(st->backup_store.lock_days);
    if (const backup::Alert* alert = OpenAlert(*st)) v.alert = *alert;
    v.acked = b.acked;
    if (!b.local.empty()) {
      // A folder that is not ready goes into the view as text; the rest of the view is still
      // filled in.
      auto ready = AsUser(b.chosen_by, [&] { return LocalReady(b.local); });
      if (!ready) v.local_error = ready.error().Text();
    }
    for (const control::Node& peer : st->peers) {
      if (peer.backup_store) {
        v.targets->push_back({.id = peer.id, .name = peer.name, .ip = peer.ip, .online = peer.online});
      }
    }
  }
  if (antivirus_ && antivirus_->CanScanFolders()) {
    v.can_scan = true;
    v.scanner = antivirus_->ScannerName();
  }
  {
    std::lock_guard lock(mu_);
    if (job_) v.running = JobView{.progress = job_->Get(), .since = job_->since};
    if (restore_) v.restore = restore_->Snapshot();
    if (store_) {
      // Taken while mu_ is held, so code that holds the store's lock must not ask for mu_.
      std::lock_guard svc(store_->mu);
      v.store.listening = store_->listening;
      v.store.error = store_->error;
    }
  }
  if (st && v.store.enabled && !v.store.path.empty()) {
    // Listing the sources reads the disk, so it happens after mu_ is released. If it fails, the
    // count keeps its default.
    backup::Server server({.root = v.store.path});
    if (auto sources = server.Sources(); sources) {
      v.store.sources = static_cast<int64_t>(sources->size());
    }
  }
  return v;
}

// ---- Places

std::shared_ptr<backup::HTTPClient> BackupFeature::StoreHTTP() {
  std::lock_guard lock(mu_);
  // Made on first use and then shared by every store and listing that goes to a device. The dialer
  // keeps a pointer to the host and none to this object, so the host must outlive the client.
  if (!http_) {
    FeatureHost* host = &host_;
    http_ = std::make_shared<backup::HTTPClient>(
        [host](const base::Context& ctx, std::string_view ip, uint16_t port)
            -> base::Result<std::shared_ptr<base::Stream>> { return host->TarnDial(ctx, ip, port); },
        &clock_);
  }
  return http_;
}

base::Result<std::unique_ptr<backup::Store>> BackupFeature::PlaceStore(uint32_t id,
                                                                       const std::string& name,
                                                                       bool create,
                                                                       const BackupPlace& place) {
  if (place.Local()) {
    auto user = AccountOf(place.user);
    if (!user) return base::Fail(user.error());
    // Opening already touches the folder, so it runs as the user too; StoreAsUser then does the
    // same for the calls that follow.
    auto store = platform::AsAccount(*user, [&] {
      return backup::OpenLocal(place.local, id, name, create,
                               {.clock = &clock_, .log = config_.log, .flush_behind = create});
    });
    if (!store) {
      // When only reading, a folder that is not there means that the device has no backups here.
      // When creating, the error is passed on unchanged.
      if (!create && base::Is(store.error(), backup::ErrNotFound)) {
        return base::Fail(base::Errorf("there are no backups of that device in {}", place.local));
      }
      return base::Fail(store.error());
    }
    return StoreAsUser(std::make_unique<backup::DirStore>(std::move(*store)), std::move(*user));
  }
  // For a device, name and create play no part; the id alone selects the source there.
  return std::unique_ptr<backup::Store>(
      std::make_unique<backup::HTTPStore>(TargetBase(place.node), id, StoreHTTP()));
}

base::Result<std::vector<backup::Source>> BackupFeature::PlaceSources(const base::Context& ctx,
                                                                      const BackupPlace& place) {
  if (place.Local()) {
    // Reads the folder with the same Server that View uses for this PC's own store, but as the
    // user who chose it.
    return AsUser(place.user, [&] { return backup::Server({.root = place.local}).Sources(); });
  }
  return backup::ListSources(ctx, *StoreHTTP(), TargetBase(place.node));
}

std::shared_ptr<BackupFeature> NewBackupFeature(const FeatureEnv& env,
                                                std::shared_ptr<BackupAntivirus> antivirus) {
  return std::make_shared<BackupFeature>(env, std::move(antivirus));
}

}  // namespace tarn::client
