/*
 * Looks for a newer version in the feed and, on request or by the automatic choice, downloads it
 * and starts its installer. Loop decides when to check; CheckUpdate records the answer in status_
 * and manifest_; Admit claims an install and Install carries it out, moving status_ from
 * downloading to installing. mu_ guards the status, the manifest and the run number, tasks_mu_ the
 * tasks, the timers and stopped_; where both are held, tasks_mu_ is taken first. Stop cancels
 * life_ and joins the tasks.
 */
#include "internal/client/updates/updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>

#include "internal/base/random.h"
#include "internal/base/wait.h"
#include "internal/client/updates/download.h"
#include "internal/client/updates/feed.h"
#include "internal/client/updates/installer.h"
#include "internal/client/updates/version.h"
#include "internal/client/user_text.h"
#include "internal/version/version.h"

namespace tarn::client {
namespace {

// A uniform delay in [0, limit).
base::Duration RandomBelow(base::Duration limit) {
  // The remainder keeps the delay below the limit: with a limit of 10 ticks, 23 gives 3. The limit
  // must be above zero. If no random bytes can be had, n stays 0 and the delay is zero.
  std::array<uint8_t, 8> bytes{};
  uint64_t n = 0;
  if (base::RandomBytes(bytes)) std::memcpy(&n, bytes.data(), sizeof n);
  return base::Duration(static_cast<int64_t>(n % static_cast<uint64_t>(limit.count())));
}

}  // namespace

// What the loop waits for, and the flag of a planned quiet-moment retry. Timers hold it, so
// that one firing late finds it alive.
struct Updater::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;  // a wake is pending (at most one)
  bool timer = false;  // the loop's timer fired
  std::atomic<bool> deferred{false};

  // The flag changes under the mutex, so Loop cannot miss it between testing its condition and
  // going to sleep.
  void Raise(bool Shared::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }
};

Updater::Updater(UpdaterEnv env)
    : env_(std::move(env)),
      http_(env_.http ? env_.http : std::make_shared<control::HttpClient>(UpdateHttpOptions())),
      shared_(std::make_shared<Shared>()),
      got_(std::make_shared<std::atomic<int64_t>>(0)),
      life_(base::WithCancel(base::Context::Background())) {}

// The tasks capture `this`, so they must be joined before the members go.
Updater::~Updater() { Stop(); }

void Updater::Start(const base::Context& ctx) {
  // The end of the caller's context cancels the updater's work too, but only Stop waits for the
  // tasks.
  ctx.OnDone(life_.second);
  // Without an update setting there is no loop; CheckUpdate still works when called and asks the
  // default server.
  if (env_.update_url.empty()) return;
  Keep(base::StartTask("update-loop", [this] { Loop(life_.first); }));
}

void Updater::Stop() {
  std::vector<base::Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Set before the cancel, so that from here on StartInstall refuses and KeepTimer drops new
    // timers. A second Stop finds no tasks and returns.
    stopped_ = true;
    for (auto* timer : {&quiet_timer_, &notice_timer_}) {
      if (*timer) (*timer)->Stop();
    }
  }
  life_.second();
  // Tasks may still add tasks (an install starts the installer's watcher) until they end.
  for (;;) {
    {
      // The list is swapped out so that the waiting happens without tasks_mu_, which a task still
      // running may need in Keep.
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (const base::Task& t : tasks) t.Wait();
    tasks.clear();
  }
}

void Updater::Keep(base::Task task) {
  std::lock_guard lock(tasks_mu_);
  // Finished tasks are dropped at each addition, so the list does not grow with the number of
  // installs.
  std::erase_if(tasks_, [](const base::Task& t) { return t.Done(); });
  tasks_.push_back(std::move(task));
}

void Updater::KeepTimer(std::unique_ptr<base::Timer>& slot, std::unique_ptr<base::Timer> timer) {
  std::lock_guard lock(tasks_mu_);
  if (stopped_) {
    timer->Stop();
    return;
  }
  // Each slot holds one timer: a newer one replaces the older, which is stopped first.
  if (slot) slot->Stop();
  slot = std::move(timer);
}

void Updater::Wake() { shared_->Raise(&Shared::woken); }

void Updater::Loop(const base::Context& ctx) {
  base::Clock& clock = env_.clock;
  const base::MonoTime started = clock.Mono();
  // Plain flags beside the times: optionals here trip a compiler false alarm.
  bool first_pending = true;
  const base::MonoTime first_at = started + kFirstCheck;
  base::MonoTime next_tick = started + kCheckTick;
  bool checked = false;
  base::MonoTime last_check;
  for (;;) {
    {
      // Cleared before the next timer is armed. Should the old timer still fire late, the loop
      // only wakes early, since the times below are compared with the clock again.
      std::lock_guard lock(shared_->mu);
      shared_->timer = false;
    }
    const base::MonoTime due = first_pending ? std::min(first_at, next_tick) : next_tick;
    auto timer = clock.AfterFunc(due - clock.Mono(), [s = shared_] { s->Raise(&Shared::timer); });
    bool woken = false;
    {
      std::unique_lock lock(shared_->mu);
      base::WaitUntil(lock, shared_->cv, ctx, [&] { return shared_->woken || shared_->timer; });
      // Taking the flag here lets wakes that arrive during a check add up to one further check.
      woken = std::exchange(shared_->woken, false);
    }
    timer->Stop();
    if (ctx.Done()) return;

    const base::MonoTime now = clock.Mono();
    bool check = woken;
    if (first_pending && now >= first_at) {
      first_pending = false;
      check = true;
    }
    if (now >= next_tick) {
      while (next_tick <= now) next_tick += kCheckTick;  // ticks missed meanwhile count once
      // A tick checks only when the loop's last check is old enough, and `checked` covers the time
      // before last_check has a value. With ticks of 10, next_tick 30 and now 57, the line above
      // moves next_tick to 60 and this test runs once.
      if (!checked || now - last_check >= kCheckEvery) check = true;
    }
    if (!check) continue;
    checked = true;
    // Noted before the outcome is known, so a failed check also waits its full turn unless
    // something wakes the loop.
    last_check = now;
    if (auto done = CheckUpdate(ctx); done.error) {
      base::LogWarningf(env_.log, "update check: {}", *done.error);
    }
  }
}

void Updater::NoteLatest(const std::string& latest) {
  if (latest.empty() || !NewerVersion(latest, ProgramVersion())) return;
  {
    std::lock_guard lock(mu_);
    // Stores the announced version and compares it with the one before: hearing "9.0.0" twice in a
    // row plans one check, not two.
    if (std::exchange(noted_, latest) == latest) return;
  }
  base::Logf(env_.log, "update: the server offers {}; checking", latest);
  // The random delay spreads out the requests of services that hear of a version together. The
  // timer only wakes the loop, which does the check.
  KeepTimer(notice_timer_, env_.clock.AfterFunc(RandomBelow(kNoticeDelay),
                                                [s = shared_] { s->Raise(&Shared::woken); }));
}

Updater::Checked Updater::CheckUpdate(const base::Context& parent) {
  auto [ctx, end_check] = base::WithTimeout(parent, kCheckLimit, env_.clock);
  base::CancelOnExit release(end_check);
  auto feed = FetchManifest(ctx, *http_, ManifestURL(env_.update_url, env_.server_url()));
  // Nothing was asked, so checked_at, the last error and the known version stay untouched.
  if (!feed && base::Is(feed.error(), ErrFeedRequest)) return {View(), feed.error()};
  const bool automatic = env_.auto_choice();

  bool install = false;
  std::string version;
  {
    std::lock_guard lock(mu_);
    status_.checked_at = env_.clock.Now();
    // A failure changes only the time and the error. The latest version and manifest_ keep their
    // last good values, so an update found earlier can still be installed.
    if (!feed) {
      status_.error = UserText(feed.error());
    } else {
      status_.error.clear();
      status_.latest = feed->version;
      status_.available =
          NewerVersion(feed->version, ProgramVersion()) && feed->ForOS(env_.os) != nullptr;
      manifest_ = *feed;
      version = feed->version;
      // Only a first decision: the lock is released before the install starts, so Admit tests the
      // state again.
      install = automatic && status_.available && env_.supported && !status_.downloading &&
                !status_.installing;
      // A waiting note from an earlier check is out of date now, but during a download the note
      // belongs to the download.
      if (!install && !status_.downloading) status_.note.clear();
    }
  }
  if (!feed) return {View(automatic), feed.error()};

  if (install) {
    if (auto blocker = FindBlocker()) {
      WaitForQuiet(version, *blocker);
    } else {
      SetNote("");
      // A refusal here is only logged, because the check itself succeeded.
      if (auto started = StartInstall("automatic update"); !started) {
        base::LogErrorf(env_.log, "automatic update: {}", started.error());
      }
    }
  }
  return {View(), std::nullopt};
}

std::optional<Updater::Blocker> Updater::FindBlocker() const {
  // The backup is asked first, so its note is the one shown when both are busy.
  if (env_.backup_busy()) {
    return Blocker{"a backup or restore is running",
                   "It installs when the backup or restore has finished."};
  }
  if (env_.remote_busy()) {
    return Blocker{"a Remote Desktop session is open",
                   "It installs when the Remote Desktop session ends."};
  }
  return std::nullopt;
}

void Updater::WaitForQuiet(const std::string& version, const Blocker& blocker) {
  SetNote(std::string(blocker.note));
  // The note above is renewed each time, as the blocker may have changed, but one retry timer is
  // enough.
  if (shared_->deferred.exchange(true)) return;  // a retry is planned already
  base::Logf(env_.log, "automatic update to {} waits: {}", version, blocker.what);
  KeepTimer(quiet_timer_, env_.clock.AfterFunc(kQuietRetry, [s = shared_] {
    // Cleared before the wake, so that the check it causes can plan another retry if something is
    // still busy.
    s->deferred.store(false);
    s->Raise(&Shared::woken);
  }));
}

void Updater::SetNote(std::string note) {
  std::lock_guard lock(mu_);
  status_.note = std::move(note);
}

// Tests and claims in one hold of mu_, so of two simultaneous callers only one gets through. After
// success the caller must run Install or clear `downloading` itself, else later installs are
// refused. An open Remote Desktop session does not refuse here; it only delays automatic updates.
base::Result<Updater::Admitted> Updater::Admit() {
  if (env_.backup_busy()) return base::Fail(base::Error(std::string(kBackupRunning)));
  std::lock_guard lock(mu_);
  const control::UpdateFile* f =
      status_.available && manifest_ ? manifest_->ForOS(env_.os) : nullptr;
  if (f == nullptr) return base::Fail(base::Error(std::string(kNoUpdate)));
  if (status_.downloading || status_.installing) {
    return base::Fail(base::Error(std::string(kUpdateInProgress)));
  }
  if (!env_.supported) return base::Fail(base::Error(std::string(kNotInstalledBySetup)));
  got_->store(0);
  status_.downloading = true;
  status_.downloaded = 0;
  status_.size = f->size;
  status_.error.clear();
  status_.note.clear();
  // Copies, so that a check replacing manifest_ during the download does not change what is being
  // installed.
  return Admitted{.file = *f, .version = manifest_->version};
}

// Returns once the installer has started, not when it has finished. `ctx` bounds the download
// only; the installer runs under life_.
base::Result<void> Updater::InstallUpdate(const base::Context& ctx) {
  auto admitted = Admit();
  if (!admitted) return base::Fail(admitted.error());
  return Install(ctx, *admitted);
}

base::Result<void> Updater::Install(const base::Context& ctx, const Admitted& install) {
  const control::UpdateFile& file = install.file;
  base::Logf(env_.log, "update: downloading {} ({} bytes)", install.version, file.size);
  const DownloadEnv download{.clock = env_.clock,
                             .log = env_.log,
                             .http = http_,
                             .state_dir = env_.state_dir,
                             .default_server_url = env_.server_url(),
                             .got = got_,
                             .note = [this](std::string note) { SetNote(std::move(note)); }};
  // Called without mu_, because the note callback takes it in SetNote.
  auto path = DownloadUpdate(ctx, download, file);
  uint64_t run = 0;
  {
    std::lock_guard lock(mu_);
    status_.downloading = false;
    status_.downloaded = got_->load();
    status_.note.clear();
    if (!path) {
      status_.error = UserText(path.error());
      return base::Fail(path.error());
    }
    // Set in the same hold that clears `downloading`, so no second install slips in between, and
    // before the installer starts, so that an immediate failure report is not ignored.
    status_.installing = true;
    installer_done_ = false;
    // The number ties callbacks to their run: if run 1 failed and run 2 is under way, a late
    // report from run 1 changes nothing.
    run = ++install_run_;
  }
  base::Logf(env_.log, "update: installing {} from {}", install.version, *path);
  // The run ends at its deadline or with the updater, and its installer with it.
  auto [installer_ctx, end_installer] = base::WithCancel(life_.first);
  auto watcher = env_.start_installer(installer_ctx, *path, [this, run, end_installer](
                                                              std::optional<base::Error> why) {
    if (why) {
      InstallerFailed(run, *why);
      end_installer();  // the run is over: its deadline goes
      return;
    }
    {
      std::lock_guard lock(mu_);
      // `installing` stays set after success, so further installs are refused until the service is
      // replaced or InstallerLimit gives up.
      if (run == install_run_) installer_done_ = true;
    }
    base::Logf(env_.log, "update: the installer finished; the service is to be replaced");
  });
  if (!watcher) {
    end_installer();
    std::lock_guard lock(mu_);
    status_.installing = false;
    status_.error = UserText(watcher.error());
    return base::Fail(watcher.error());
  }
  Keep(std::move(*watcher));
  Keep(base::StartTask("update-installer-limit", [this, run, installer_ctx, end_installer] {
    InstallerLimit(run, installer_ctx, end_installer);
  }));
  return {};
}

// The installer ended without replacing this service: the update is over, and a later
// install may try again.
void Updater::InstallerFailed(uint64_t run, const base::Error& why) {
  std::lock_guard lock(mu_);
  if (run != install_run_ || !status_.installing) return;
  base::Logf(env_.log, "update: {}", why);
  status_.installing = false;
  status_.error = UserText(why);
}

// Runs in a task of its own, which Stop ends and joins; a stop ends the installer through its
// context, which comes from the updater's.
void Updater::InstallerLimit(uint64_t run, const base::Context& installer_ctx,
                             const base::CancelFn& end_installer) {
  // The wait is cut short when installer_ctx ends, through a stop or a failed run; then there is
  // nothing to report.
  const bool waited = env_.clock.Sleep(installer_ctx, kReplaceLimit).has_value();
  end_installer();  // what still runs of it
  if (!waited) return;  // the service stops, or the installer failed
  bool done = false;
  {
    std::lock_guard lock(mu_);
    done = installer_done_;
  }
  // Still here: whatever the installer did, this service is the one that runs.
  const std::string limit = base::FormatDuration(kReplaceLimit);
  InstallerFailed(run, done ? base::Errorf("the installer finished, but the service was not "
                                           "replaced within {}",
                                           limit)
                            : base::Errorf("the installer did not finish within {}; it was "
                                           "stopped",
                                           limit));
}

base::Result<void> Updater::StartInstall(std::string_view log_prefix) {
  auto admitted = Admit();
  if (!admitted) return base::Fail(admitted.error());
  // Held from the test of stopped_ to the push, so Stop either makes this refuse or finds the
  // task. Keep would lock the same mutex again, hence its steps are repeated here.
  std::lock_guard lock(tasks_mu_);
  if (stopped_) {  // Stop joins only what it finds
    std::lock_guard status_lock(mu_);
    // Gives back the claim that Admit made, since no Install will run to clear it.
    status_.downloading = false;
    return base::Fail(base::Error("the service is stopping"));
  }
  std::erase_if(tasks_, [](const base::Task& t) { return t.Done(); });
  tasks_.push_back(base::StartTask(
      "update-install", [this, prefix = std::string(log_prefix), install = std::move(*admitted)] {
        // Runs under life_, not a caller's context, so the install outlives the request that
        // started it.
        if (auto done = Install(life_.first, install); !done) {
          base::Logf(env_.log, "{}: {}", prefix, done.error());
        }
      }));
  return {};
}

base::Result<void> Updater::SetAutoUpdate(bool on) {
  const UpdaterEnv::SavedChoice saved = env_.save_auto(on);
  // The wake depends on the choice being stored, even if an error is returned as well. Switching
  // on leads to a check at once; switching off leaves a running install alone.
  if (saved.stored && on) Wake();
  if (saved.error) return base::Fail(*saved.error);
  return {};
}

UpdateStatus Updater::View() { return View(env_.auto_choice()); }

UpdateStatus Updater::View(bool automatic) {
  std::lock_guard lock(mu_);
  UpdateStatus v = status_;
  v.current = ProgramVersion();
  v.supported = env_.supported;
  v.automatic = automatic;
  // During a download the live count is in got_; Install copies it to status_ at the end.
  if (v.downloading) v.downloaded = got_->load();
  return v;
}

}  // namespace tarn::client
