// Backups in the daemon: the scheduler task that backs this PC up when a backup is due or
// asked for (into a local folder or another device's store over the mesh), the settings and
// the key escrow, the store service that keeps other devices' backups on TCP 41822 of the
// mesh address, browsing the snapshots that this PC's destination holds and restoring from
// them (optionally held back for an antivirus check), and the backup view of the local API.
//
// Thread-safety: every member may be called from any task. `mu_` (the backup lock) guards the
// job, the wake, the parent, the caches, the restore and the store service records; it is
// never held while the host is called (which takes the state lock) nor across a network
// request. The job's, the restore's and the store service's own locks are taken inside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/backup/cipher.h"
#include "internal/backup/http_client.h"
#include "internal/backup/progress.h"
#include "internal/backup/restore.h"
#include "internal/backup/server.h"
#include "internal/backup/snapshot.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/task.h"
#include "internal/client/antivirus/backup.h"
#include "internal/client/backup/places.h"
#include "internal/client/feature.h"
#include "internal/client/localapi/backup_view.h"
#include "internal/client/localapi/caller.h"
#include "internal/client/localapi/records.h"
#include "internal/platform/account.h"

namespace tarn::client {

// How often the scheduler looks whether a backup is due.
inline constexpr base::Duration kBackupTick = std::chrono::seconds(60);
// A failed attempt is tried again after this long.
inline constexpr base::Duration kBackupRetry = std::chrono::minutes(10);
// How often a backup's store is checked by reading every chunk back (after a backup run).
inline constexpr base::Duration kStoreCheckEvery = std::chrono::hours(24 * 30);

// The lock days in force for a stored setting: below 0 none, 0 the default of 14.
int64_t StoreLockDays(int64_t setting);
// When the next scheduled backup is due; the zero time when at once.
base::Time NextBackup(const State& st);
// A moment in local time as "5 March", and with the time as "5 March 09:07".
std::string DayMonth(base::Time t);
std::string DayMonthTime(base::Time t);
// A duration cut to whole seconds as "45s", "1m5s" or "2h0m3s".
std::string WholeSeconds(base::Duration d);

class BackupFeature : public Backup {
 public:
  // `antivirus` checks restored files and gives the detections that runs note; may be null.
  BackupFeature(const FeatureEnv& env, std::shared_ptr<BackupAntivirus> antivirus);
  ~BackupFeature() override;

  // Feature: the scheduler task; Stop ends the running backup, restore and store service.
  void Start(const base::Context& ctx) override;
  void Stop() override;
  void AddRoutes(ApiRoutes& routes) override;

  // MeshService: the store service follows the mesh.
  void StartServing(const State& st, const net::Addr& mesh_ip) override;
  void StopServing() override;

  base::Result<void> EscrowKey(const base::Context& ctx, const State& st,
                               const control::Client& api) override;

  // ---- What the local API asks. `as` is the account that asks, when the file work it asks
  // for is done as that account (as_user.h); none when the service does it as itself.
  BackupView View();
  // The view as the caller may see it.
  BackupView ViewFor(const Caller& caller);
  base::Result<void> SetBackup(const base::Context& ctx, const BackupRequest& request,
                               const std::optional<platform::Account>& as = std::nullopt);
  base::Result<void> SetStore(const StoreSettings& request,
                              const std::optional<platform::Account>& as = std::nullopt);
  base::Result<void> BackupNow();
  // Cancels the running backup and the running restore.
  void Cancel();
  base::Result<void> AckAlert();
  base::Result<std::vector<SourceView>> Sources(const base::Context& ctx);
  base::Result<std::vector<backup::Snapshot>> Snapshots(const base::Context& ctx, uint32_t source);
  // The entries of a snapshot's folder; for an account other than the administrator's (`as`)
  // only those it may restore, the same that a restore would give it.
  base::Result<std::vector<EntryView>> Browse(
      const base::Context& ctx, uint32_t source, const std::string& snapshot,
      const std::string& dir, const std::optional<platform::Account>& as = std::nullopt);
  // Starts a restore that runs on in a task of its own.
  base::Result<void> StartRestore(const base::Context& ctx, const RestoreRequest& request,
                                  const std::optional<platform::Account>& as = std::nullopt);
  // A backup or a restore is running (the updater waits for it).
  bool Busy() override;

  // The store folder used when the user names none: a folder in the state folder.
  std::string DefaultStorePath() const;

 private:
  // A running backup or restore: its cancel, its start and its progress.
  struct Job {
    base::CancelFn cancel;
    base::Time since;        // shown
    base::MonoTime started;  // for the run's duration
    int64_t lock_days = 0;
    std::mutex mu;
    backup::Progress progress;  // guarded by mu
    void Set(backup::Progress p);
    backup::Progress Get();
  };
  struct RestoreRecord {
    Job job;
    std::string dest;
    std::mutex view_mu;  // guards the three below
    bool running = true;
    std::optional<backup::RestoreResult> result;
    std::string error;
    RestoreView Snapshot();
  };
  struct StoreService {
    base::CancelFn cancel;
    base::Task task;
    std::string root;
    int64_t lock_days = 0;
    std::optional<LocalUser> user;  // as whom the folder is used; none: the service
    std::mutex mu;  // guards the two below
    bool listening = false;
    std::string error;
    void Set(bool on, std::string text);
  };
  struct Opened {
    std::shared_ptr<backup::Manifest> manifest;
    std::shared_ptr<const backup::Cipher> cipher;
  };

  // Scheduler and runs (job.cpp).
  void Loop();
  void Wake();
  void MaybeBackup();
  void RunBackup(const State& st, const BackupPlace& place);
  base::Result<backup::Manifest> BackupOnce(const base::Context& ctx, const State& st,
                                            const std::shared_ptr<backup::Manifest>& parent,
                                            Job& job, const BackupPlace& place,
                                            BackupResult& result);
  // The store's check when it is due, into the result's store_ fields.
  void CheckStore(const base::Context& ctx, backup::Store& store, const backup::Cipher& cipher,
                  Job& job, BackupResult& result);
  std::vector<std::string> Threats(const std::vector<std::string>& folders, base::Time since);
  void SetResult(BackupResult result);

  // Places (feature.cpp).
  base::Result<std::unique_ptr<backup::Store>> PlaceStore(uint32_t id, const std::string& name,
                                                          bool create, const BackupPlace& place);
  base::Result<std::vector<backup::Source>> PlaceSources(const base::Context& ctx,
                                                         const BackupPlace& place);
  std::shared_ptr<backup::HTTPClient> StoreHTTP();
  bool MeshUp();

  // The store service (store_service.cpp).
  void StartStore(const State& st, const std::string& mesh_ip);
  void StopStore();
  void Serve(const base::Context& ctx, const std::shared_ptr<StoreService>& svc,
             const std::shared_ptr<backup::Server>& server, const std::string& mesh_ip);
  std::optional<std::string> Authorize(const backup::StoreRequest& request, uint32_t id);

  // Browsing and restore (browse.cpp).
  base::Result<std::pair<State, BackupPlace>> PlaceToBrowse();
  std::map<uint32_t, std::shared_ptr<const backup::Cipher>> Ciphers(const base::Context& ctx, const State& st);
  base::Result<std::shared_ptr<const backup::Cipher>> CipherFor(const base::Context& ctx, const State& st, uint32_t id);
  base::Result<Opened> Manifest(const base::Context& ctx, const State& st, uint32_t source,
                                const std::string& name, const BackupPlace& place);
  void RunRestore(const base::Context& ctx, std::shared_ptr<RestoreRecord> record,
                  std::shared_ptr<backup::Store> store, Opened opened, RestoreRequest request,
                  std::optional<platform::Account> as, std::optional<backup::Reader> reader);
  void Spawn(std::string name, std::function<void()> fn);

  FeatureHost& host_;
  const Config& config_;
  base::Clock& clock_;
  std::shared_ptr<BackupAntivirus> antivirus_;

  std::mutex mu_;  // the backup lock
  std::condition_variable wake_cv_;
  bool woken_ = false;
  bool started_ = false;
  bool stopping_ = false;
  base::Context ctx_ = base::Context::Background();  // the daemon's, from Start
  base::CancelFn cancel_ = [] {};
  std::vector<base::Task> tasks_;
  bool mesh_up_ = false;
  std::string mesh_ip_;
  std::shared_ptr<Job> job_;
  bool force_ = false;
  std::shared_ptr<backup::Manifest> parent_;
  std::map<std::string, Opened> cache_;
  std::map<uint32_t, std::string> keys_;
  std::optional<base::MonoTime> keys_at_;
  std::shared_ptr<RestoreRecord> restore_;
  std::shared_ptr<StoreService> store_;
  std::shared_ptr<backup::HTTPClient> http_;
};

std::shared_ptr<BackupFeature> NewBackupFeature(const FeatureEnv& env,
                                                std::shared_ptr<BackupAntivirus> antivirus);

}  // namespace tarn::client
