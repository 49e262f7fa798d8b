// In-app updates: the update loop that asks the feed about once an hour (at once when woken:
// the sync saw a newer version, automatic updates were switched on, a wait for a quiet moment
// ended), the check, the install (download, checks, then the installer), the automatic-update
// switch and the view. An automatic update never interrupts a running backup, restore or
// remote-desktop session: it waits, re-deciding every 10 minutes. Every timed rule runs on the
// Clock.
//
// Thread-safety: every member may be called from any task. The update lock guards the view,
// the kept feed and the last noted version; it is a leaf: the functions of UpdaterEnv (which
// take the daemon's and the features' own locks) are called outside it, and it is never held
// across the network or the disk; the task list's lock, where both are held, comes first.
// Stop (or the destructor) ends and joins every task started.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/control/http_client.h"
#include "internal/control/update_manifest.h"
#include "internal/client/status.h"

namespace tarn::client {

inline constexpr base::Duration kFirstCheck = std::chrono::seconds(90);
inline constexpr base::Duration kCheckTick = std::chrono::minutes(5);
inline constexpr base::Duration kCheckEvery = std::chrono::hours(1);
inline constexpr base::Duration kCheckLimit = std::chrono::seconds(20);
inline constexpr base::Duration kQuietRetry = std::chrono::minutes(10);
inline constexpr base::Duration kNoticeDelay = std::chrono::seconds(60);  // random, below
// The whole installer run: an installer has replaced the service by then, or the update failed
// (an installer still running is ended with its process group).
inline constexpr base::Duration kReplaceLimit = std::chrono::minutes(2);

inline constexpr std::string_view kBackupRunning =
    "a backup or restore is running; try again when it has finished";
inline constexpr std::string_view kNoUpdate = "no update is available; check for updates first";
inline constexpr std::string_view kUpdateInProgress = "an update is already in progress";

// What the update feature needs of the daemon and of the other features.
struct UpdaterEnv {
  base::Clock& clock;
  base::LogFn log;
  std::string state_dir;
  std::string update_url;  // empty: no update loop; "auto": the control server's feed
  // The control server's address: the State's, else the installed one, else the built-in.
  std::function<std::string()> server_url;
  // The State's automatic-update choice; false without a State.
  std::function<bool()> auto_choice;
  // Stores the choice in the State and saves it: `stored` false without a State (then the
  // error is the not-logged-in error) and when the save failed (the error is its failure).
  struct SavedChoice {
    bool stored = false;
    std::optional<base::Error> error;
  };
  std::function<SavedChoice(bool on)> save_auto;
  // A backup run or a restore is in progress.
  std::function<bool()> backup_busy;
  // This PC's user views another PC, or a viewer is connected to this PC.
  std::function<bool()> remote_busy;
  // Starts the downloaded installer, not waiting for it; gives the task that watches it
  // (which ends with `ctx`). When the installer ends while the service still runs, the task
  // calls `ended` with why it failed, or none when it reported success.
  std::function<base::Result<base::Task>(const base::Context& ctx, const std::string& path,
                                         std::function<void(std::optional<base::Error>)> ended)>
      start_installer;
  // This PC can install updates itself.
  bool supported = false;
  // The feed's member for this system.
  std::string os;
  // The HTTP client of the feed and the downloads; none: one with UpdateHttpOptions.
  std::shared_ptr<const control::HttpClient> http;
};

class Updater {
 public:
  explicit Updater(UpdaterEnv env);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Starts the update loop, unless the update setting is empty; everything the updater
  // started ends when ctx does or at Stop.
  void Start(const base::Context& ctx);
  // Ends and joins every task the updater started.
  void Stop();

  // The newest version the control server knows: a newer one, once per version, wakes the
  // loop after a random delay below 60 s.
  void NoteLatest(const std::string& latest);

  struct Checked {
    UpdateStatus view;
    std::optional<base::Error> error;
  };
  // Asks the feed (within 20 s) and records what it said; may start an automatic install.
  Checked CheckUpdate(const base::Context& ctx);

  // Downloads, checks and starts the installer; returns once it was started, or on failure.
  base::Result<void> InstallUpdate(const base::Context& ctx);
  // Refuses at once what InstallUpdate would refuse before its download (a backup runs, no
  // update is available, one is in progress); otherwise runs the rest of it in a task of its
  // own, without a deadline but the updater's end, and logs its failure after `log_prefix`
  // ("update", "automatic update").
  base::Result<void> StartInstall(std::string_view log_prefix);

  // Switches automatic updates; switching them on wakes the loop (also when the save failed).
  base::Result<void> SetAutoUpdate(bool on);

  UpdateStatus View();
  // The view with the State's choice already read.
  UpdateStatus View(bool automatic);

  // Asks the loop for a check at once; never blocks, and wakes collapse into one.
  void Wake();

 private:
  struct Shared;
  struct Blocker {
    std::string_view what;  // for the log
    std::string_view note;  // for the user
  };
  // An install that passed the checks: `downloading` is set for it.
  struct Admitted {
    control::UpdateFile file;
    std::string version;
  };

  void Loop(const base::Context& ctx);
  std::optional<Blocker> FindBlocker() const;
  void WaitForQuiet(const std::string& version, const Blocker& blocker);
  void SetNote(std::string note);
  base::Result<Admitted> Admit();
  base::Result<void> Install(const base::Context& ctx, const Admitted& install);
  // The installer of run `run` ended without replacing this service (a run that is over
  // already changes nothing).
  void InstallerFailed(uint64_t run, const base::Error& why);
  // Ends run `run` at its deadline: the installer still running is stopped.
  void InstallerLimit(uint64_t run, const base::Context& installer_ctx,
                      const base::CancelFn& end_installer);
  void Keep(base::Task task);
  void KeepTimer(std::unique_ptr<base::Timer>& slot, std::unique_ptr<base::Timer> timer);

  const UpdaterEnv env_;
  const std::shared_ptr<const control::HttpClient> http_;
  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<std::atomic<int64_t>> got_;  // bytes on disk during a download
  // The updater's own life: it ends with Start's context or at Stop.
  const std::pair<base::Context, base::CancelFn> life_;

  std::mutex mu_;        // the update lock
  UpdateStatus status_;  // less current, supported and automatic, filled in when read
  std::optional<control::UpdateManifest> manifest_;
  std::string noted_;
  uint64_t install_run_ = 0;      // counts the installer runs; the current one while installing
  bool installer_done_ = false;   // the current run's installer reported success

  std::mutex tasks_mu_;
  std::vector<base::Task> tasks_;
  std::unique_ptr<base::Timer> quiet_timer_;
  std::unique_ptr<base::Timer> notice_timer_;
  bool stopped_ = false;
};

}  // namespace tarn::client
