// Browsing the snapshots that this PC's backup destination holds, its own and the account's
// other devices' (opened with the keys the control server keeps), and restoring from them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "internal/backup/paths.h"
#include "internal/backup/read_access.h"
#include "internal/backup/store.h"
#include "internal/base/strings.h"
#include "internal/client/backup/as_user.h"
#include "internal/client/backup/feature.h"
#include "internal/client/errors.h"
#include "internal/client/peers.h"

namespace tarn::client {

namespace fs = std::filesystem;

namespace {

// Measured on the monotonic clock, so setting the PC's time does not age the keys or keep them
// fresh.
constexpr base::Duration kKeysFresh = std::chrono::minutes(5);
constexpr size_t kCachedManifests = 4;
// Also the mark that Holding::Remove looks for before it deletes a folder with its contents.
constexpr std::string_view kHoldPrefix = ".tarnex-hold-";
// Used in a whole-number division for the log: 1,572,864 bytes show as 1 MB.
constexpr int64_t kMB = 1 << 20;

// Gives null for a key that does not parse; Ciphers then leaves that device out instead of failing
// the whole list.
std::shared_ptr<const backup::Cipher> CipherOf(std::string_view text) {
  auto key = backup::ParseKey(text);
  if (!key) return nullptr;
  return std::make_shared<const backup::Cipher>(key->Cipher());
}

// Where a checked restore writes its files until the antivirus has seen them: one holding
// folder in the destination, or, in place, one at the root of the file system. A restore for
// a user writes its holding folders as that user; at the root of the file system, where only
// the service may make one, the service makes it and gives it to the user.
class Holding {
 public:
  Holding(base::Time now, std::string dest, std::optional<platform::Account> user)
      : dest_(std::move(dest)), user_(std::move(user)) {
    // The time in nanoseconds, written in base 36, gives each restore a folder name of its own. A
    // 64-bit number needs at most 13 such digits, so buf cannot overflow and ec needs no check.
    uint64_t n = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 36);
    id_.assign(buf, end);
  }

  // Keeps the path below the root, so files of the same name in different folders do not collide.
  // With destination /r, /r/a/b.txt is held at /r/.tarnex-hold-ID/a/b.txt; in place, /home/u/x is
  // held at /.tarnex-hold-ID/home/u/x.
  std::string Path(const std::string& final_path) {
    fs::path root;
    fs::path rel;
    if (!dest_.empty()) {
      root = fs::path(dest_) / (std::string(kHoldPrefix) + id_);
      rel = fs::path(final_path).lexically_relative(dest_);
    } else {
      const fs::path f(final_path);
      root = f.root_path() / (std::string(kHoldPrefix) + id_);
      rel = f.relative_path();
    }
    {
      std::lock_guard lock(mu_);
      // The insert succeeds only the first time a root is seen, so a folder is given away once. It
      // happens under the lock, so a second task asking for the same root gets its path only after
      // that attempt.
      if (roots_.insert(root.string()).second && dest_.empty() && user_) GiveRoot(root.string());
    }
    return (root / rel).string();
  }

  std::vector<std::string> List() {
    std::lock_guard lock(mu_);
    // A copy, so callers can walk the roots and delete folders without holding mu_.
    return {roots_.begin(), roots_.end()};
  }

  // Removes the holding folders with what is in them; a user's at the root of the file
  // system keep the empty folder, which RemoveGivenRoots then takes away.
  void Remove() {
    for (const std::string& root : List()) {
      // The recursive delete below takes everything in a folder, so a path without the prefix in
      // its last part is skipped.
      if (fs::path(root).filename().string().find(kHoldPrefix) == std::string::npos) continue;
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  }

  // As the service: the emptied folders it gave the user (an rmdir, which takes nothing but
  // an empty folder).
  void RemoveGivenRoots() {
    // In every other case Remove has already taken the root itself away. Here it must have run
    // before, because rmdir leaves a folder that still has something in it.
    if (!dest_.empty() || !user_) return;
    for (const std::string& root : List()) ::rmdir(root.c_str());
  }

 private:
  // Makes the holding folder as the service and gives it to the user. A failure shows as the
  // restore's errors for the files that would have gone there.
  void GiveRoot(const std::string& root) {
    (void)platform::AsAccount(platform::ProgramAccount(), [&]() -> base::Result<void> {
      // Ownership changes only if this mkdir made the folder: one that already stood under that
      // name is not handed to the user. Mode 0700 keeps other users out of files not yet checked.
      if (::mkdir(root.c_str(), 0700) == 0) (void)!::chown(root.c_str(), user_->id, user_->group);
      return {};
    });
  }

  std::string id_;
  std::string dest_;
  const std::optional<platform::Account> user_;
  std::mutex mu_;
  std::set<std::string> roots_;
};

// Whom a restore asked for by an account other than the administrator's is for: that account
// gets only what it could read where the snapshot was made. In another device's snapshot no
// owner or group is this account's, so it gets only what anyone could read there.
std::optional<backup::Reader> ReaderOf(const std::optional<platform::Account>& as, bool own) {
  // No reader means no limit: Browse then lists every entry.
  if (!as) return std::nullopt;
  if (!own) return backup::Reader{};
  return backup::Reader{.user = as->id, .groups = as->groups};
}

}  // namespace

// StartRestore sets since and dest before it publishes the record, so they are read without a
// lock. Callers may hold mu_, as Busy, View and StartRestore do, so code that holds view_mu must
// not take mu_.
RestoreView BackupFeature::RestoreRecord::Snapshot() {
  RestoreView v{.since = job.since, .progress = job.Get(), .dest = dest};
  std::lock_guard lock(view_mu);
  v.running = running;
  v.result = result;
  v.error = error;
  return v;
}

// Picks the place by the saved settings: a local folder wins over a device, and only a device
// needs the network up. The state is returned with the place so that the caller works from the
// same settings that were checked.
base::Result<std::pair<State, BackupPlace>> BackupFeature::PlaceToBrowse() {
  auto st = host_.CurrentState();
  if (!st) return base::Fail(base::Error(ErrNotLoggedIn));
  if (st->anonymous) {
    return base::Fail(NeedsAccount("use this"));
  }
  BackupPlace place;
  if (!st->backup.local.empty()) {
    // Checked as the user who chose the folder. That user travels on in place.user, so PlaceStore
    // and PlaceSources open it under the same identity.
    auto ready = AsUser(st->backup.chosen_by, [&] { return LocalReady(st->backup.local); });
    if (!ready) return base::Fail(ready.error());
    place.local = st->backup.local;
    place.user = st->backup.chosen_by;
  } else {
    if (!MeshUp()) return base::Fail(base::Error("connect the network first"));
    if (st->backup.target == 0) {
      return base::Fail(
          base::Error("choose the device or the folder that keeps the backups first"));
    }
    const control::Node* node = PeerByID(st->peers, st->backup.target);
    if (node == nullptr) {
      return base::Fail(base::Error("the device that keeps the backups is not on your network"));
    }
    place.node = *node;
  }
  return std::pair{std::move(*st), std::move(place)};
}

std::map<uint32_t, std::shared_ptr<const backup::Cipher>> BackupFeature::Ciphers(
    const base::Context& ctx, const State& st) {
  std::map<uint32_t, std::shared_ptr<const backup::Cipher>> out;
  // This PC's key comes from its own state, so its backups can be opened even when the control
  // server cannot be reached.
  if (auto own = CipherOf(st.backup.key)) out.emplace(st.node_id, std::move(own));
  std::map<uint32_t, std::string> keys;
  bool stale = false;
  {
    // The keys are copied out and the request below runs without the lock, so a slow server does
    // not hold up everything else that needs mu_.
    std::lock_guard lock(mu_);
    keys = keys_;
    stale = !keys_at_ || clock_.Mono() - *keys_at_ >= kKeysFresh;
  }
  if (stale) {
    if (auto api = host_.ControlClient()) {
      // If the request fails, the old keys stay in use and keys_at_ does not move, so the next
      // call asks again.
      if (auto list = api->BackupKeys(ctx, st.node_token)) {
        // The new list replaces the old one, so a device that is no longer in it loses its entry.
        keys.clear();
        for (const control::BackupKey& k : list->keys) keys[k.node_id] = k.key;
        std::lock_guard lock(mu_);
        keys_ = keys;
        keys_at_ = clock_.Mono();
      }
    }
  }
  for (const auto& [id, text] : keys) {
    // The key from this PC's state is already in and wins over the one the server has for the same
    // id.
    if (out.contains(id)) continue;
    if (auto cipher = CipherOf(text)) out.emplace(id, std::move(cipher));
  }
  return out;
}

base::Result<std::shared_ptr<const backup::Cipher>> BackupFeature::CipherFor(
    const base::Context& ctx, const State& st, uint32_t id) {
  auto all = Ciphers(ctx, st);
  auto it = all.find(id);
  if (it == all.end()) return base::Fail(base::Error("no key for that device's backups is on file"));
  return it->second;
}

base::Result<std::vector<SourceView>> BackupFeature::Sources(const base::Context& ctx) {
  auto at = PlaceToBrowse();
  if (!at) return base::Fail(at.error());
  const auto& [st, place] = *at;
  auto sources = PlaceSources(ctx, place);
  if (!sources) return base::Fail(sources.error());
  const auto ciphers = Ciphers(ctx, st);
  std::vector<SourceView> out;
  for (const backup::Source& src : *sources) {
    SourceView v{.id = src.id, .name = src.name, .snapshots = src.snapshots,
                 .this_pc = src.id == st.node_id};
    auto it = ciphers.find(src.id);
    // A device without a usable key is still listed, only without the time of its latest snapshot.
    // The same holds for a latest snapshot whose meta does not open.
    v.has_key = it != ciphers.end();
    if (v.has_key && !src.latest_name.empty()) {
      if (auto meta = backup::OpenMeta(*it->second, src.latest_name, src.latest)) {
        v.latest = meta->time.at;
      }
    }
    out.push_back(std::move(v));
  }
  // This PC first, then by name regardless of case: with this PC named Zed, the order is Zed, Ann,
  // bob. The stable sort leaves equal names in the order the place gave them.
  std::ranges::stable_sort(out, [](const SourceView& a, const SourceView& b) {
    if (a.this_pc != b.this_pc) return a.this_pc;
    return LowerCase(a.name) < LowerCase(b.name);
  });
  return out;
}

base::Result<std::vector<backup::Snapshot>> BackupFeature::Snapshots(const base::Context& ctx,
                                                                     uint32_t source) {
  auto at = PlaceToBrowse();
  if (!at) return base::Fail(at.error());
  const auto& [st, place] = *at;
  if (source == 0) source = st.node_id;
  auto cipher = CipherFor(ctx, st, source);
  if (!cipher) return base::Fail(cipher.error());
  // Opened without create, so looking into a local folder for a device that has no backups there
  // ends in an error.
  auto store = PlaceStore(source, {}, false, place);
  if (!store) return base::Fail(store.error());
  auto blobs = (*store)->Snapshots(ctx);
  if (!blobs) return base::Fail(blobs.error());
  std::vector<backup::Snapshot> out;
  // Walks the store's list backwards, so the snapshot it names last comes first. One whose meta
  // does not open with this key is left out, and the others still show.
  for (auto it = blobs->rbegin(); it != blobs->rend(); ++it) {
    if (auto meta = backup::OpenMeta(**cipher, it->name, it->meta)) out.push_back(std::move(*meta));
  }
  return out;
}

base::Result<BackupFeature::Opened> BackupFeature::Manifest(const base::Context& ctx,
                                                            const State& st, uint32_t source,
                                                            const std::string& name,
                                                            const BackupPlace& place) {
  // Looked up before the cache, so a manifest opened earlier is not given out once the key for its
  // device is gone.
  auto cipher = CipherFor(ctx, st, source);
  if (!cipher) return base::Fail(cipher.error());
  // The place is part of the key, so after a change of place a snapshot with the same source and
  // name is not answered from the old one.
  const std::string key = fmt::format("{}/{}/{}", place.String(), source, name);
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  // The name comes from the caller, so it is checked before a store gets to see it.
  if (!backup::ValidName(name)) return base::Fail(base::Error("bad snapshot name"));
  auto store = PlaceStore(source, {}, false, place);
  if (!store) return base::Fail(store.error());
  auto blob = (*store)->GetSnapshot(ctx, name);
  if (!blob) return base::Fail(blob.error());
  auto manifest = backup::OpenManifest(**cipher, name, *blob);
  if (!manifest) return base::Fail(manifest.error());
  Opened opened{.manifest = std::make_shared<backup::Manifest>(std::move(*manifest)),
                .cipher = *cipher};
  // Done before the manifest enters the cache, while no other task can hold it.
  opened.manifest->Index();
  std::lock_guard lock(mu_);
  // Drops the first entry in the map's order, not the oldest. A restore that still uses the
  // dropped manifest holds its own reference. If two tasks load the same snapshot at once, emplace
  // keeps the first, and the second returns its own.
  if (cache_.size() >= kCachedManifests) cache_.erase(cache_.begin());
  cache_.emplace(key, opened);
  return opened;
}

base::Result<std::vector<EntryView>> BackupFeature::Browse(
    const base::Context& ctx, uint32_t source, const std::string& snapshot, const std::string& dir,
    const std::optional<platform::Account>& as) {
  auto at = PlaceToBrowse();
  if (!at) return base::Fail(at.error());
  const auto& [st, place] = *at;
  if (source == 0) source = st.node_id;
  auto opened = Manifest(ctx, st, source, snapshot, place);
  if (!opened) return base::Fail(opened.error());
  // Shown is what a restore would give the caller: the judgment is the same one.
  std::optional<backup::ReadAccess> access;
  if (auto reader = ReaderOf(as, source == st.node_id)) access.emplace(*opened->manifest, *reader);
  std::vector<EntryView> out;
  for (const backup::Entry& e : opened->manifest->Children(dir)) {
    if (access && !access->Readable(e)) continue;
    // At the top level an entry shows its whole path, so that two backed-up folders with the same
    // last part can be told apart.
    EntryView v{.name = dir.empty() ? e.path : backup::Base(e.path),
                .path = e.path,
                .dir = e.dir,
                .size = e.size};
    // Zero stands for no recorded time and leaves the field unset, instead of showing 1970.
    if (e.mod_time != 0) {
      v.mod_time = base::Time(std::chrono::duration_cast<base::Time::duration>(
          std::chrono::nanoseconds(e.mod_time)));
    }
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<void> BackupFeature::StartRestore(const base::Context& ctx,
                                               const RestoreRequest& request,
                                               const std::optional<platform::Account>& as) {
  auto at = PlaceToBrowse();
  if (!at) return base::Fail(at.error());
  const auto& [st, place] = *at;
  const uint32_t source = request.source == 0 ? st.node_id : request.source;
  std::string dest = CleanPath(base::TrimSpace(request.dest));
  if (!dest.empty()) {
    if (!fs::path(dest).is_absolute()) {
      return base::Fail(base::Error("the restore folder must be a full path"));
    }
    // Made as the asking user, so a place where that user may not write is refused here, before a
    // task starts.
    if (auto made = platform::AsAccount(as, [&] { return MakeFolder(dest, 0755); }); !made) {
      return made;
    }
  } else if (source != st.node_id) {
    // Without a folder, files go back to their original paths, which in another device's snapshot
    // are that device's paths.
    return base::Fail(base::Error("another device's files need a folder to restore into"));
  }
  if (request.scan && !(antivirus_ && antivirus_->CanScanFolders())) {
    return base::Fail(base::Error(
        "checking restored files needs a virus scanner on this device: Microsoft Defender on "
        "Windows, or the scanner Tarn Antivirus installs on a Mac or a Linux PC. Restore "
        "without the check, or install the scanner under Antivirus first"));
  }
  // Manifest and PlaceStore can take mu_ themselves, so both come before the lock below. Their
  // errors also reach the caller directly instead of ending up in the restore's record.
  auto opened = Manifest(ctx, st, source, request.snapshot, place);
  if (!opened) return base::Fail(opened.error());
  auto store = PlaceStore(source, {}, false, place);
  if (!store) return base::Fail(store.error());
  std::shared_ptr<RestoreRecord> record;
  {
    std::lock_guard lock(mu_);
    // The check and the setting of restore_ share one lock, so of two requests at the same time
    // only one gets through.
    if (restore_ && restore_->Snapshot().running) {
      return base::Fail(base::Error("a restore is already running"));
    }
    // Stop sets this flag under the same lock: a restore is either refused here or already in
    // tasks_, where Stop waits for it.
    if (stopping_) return base::Fail(base::Error(ErrStopped));
    record = std::make_shared<RestoreRecord>();
    // Derived from the feature's context, not from the request's, so the restore goes on after the
    // request has been answered and still ends with the feature.
    auto [rctx, cancel] = base::WithCancel(ctx_);
    record->job.cancel = cancel;
    record->job.since = clock_.Now();
    record->dest = dest;
    restore_ = record;
    // The copy carries the resolved source and the cleaned folder, so the task and its log line do
    // not see the 0 that stands for this PC.
    RestoreRequest job = request;
    job.source = source;
    job.dest = dest;
    std::erase_if(tasks_, [](const base::Task& task) { return task.Done(); });
    tasks_.push_back(base::StartTask(
        "backup restore",
        [this, record, rctx, store = std::shared_ptr<backup::Store>(std::move(*store)),
         opened = *opened, job, as, reader = ReaderOf(as, source == st.node_id)] {
          RunRestore(rctx, record, store, opened, job, as, reader);
        }));
  }
  return {};
}

// Restores in up to three steps: the files are written as the restorer, the antivirus checks them
// as the service, then they are committed or discarded as the restorer. Without a scan there is no
// holding folder and only the first step runs. The outcome is published at the end in one piece.
void BackupFeature::RunRestore(const base::Context& ctx, std::shared_ptr<RestoreRecord> record,
                               std::shared_ptr<backup::Store> store, Opened opened,
                               RestoreRequest request, std::optional<platform::Account> as,
                               std::optional<backup::Reader> reader) {
  std::optional<Holding> holding;
  // StartRestore lets a scan through only when antivirus_ is set, so a holding folder also means
  // that antivirus_ can be used below.
  if (request.scan) holding.emplace(clock_.Now(), request.dest, as);
  backup::RestoreOptions options{
      .store = store.get(),
      .cipher = opened.cipher.get(),
      .manifest = opened.manifest.get(),
      .paths = request.paths,
      .destination = request.dest,
      .on_progress = [record](backup::Progress p) { record->job.Set(std::move(p)); },
      .clock = &clock_,
      .reader = std::move(reader),
  };
  if (holding) options.stage = [&holding](const std::string& f) { return holding->Path(f); };
  std::optional<base::Error> err;
  // The files are written as whoever asked for the restore (the store reads its place as
  // whoever chose that); the antivirus check runs as the service.
  auto as_restorer = [&](const std::function<void()>& work) {
    // Returns whether work ran at all. A failed switch of identity is noted only if there is no
    // error yet, so the first cause is the one reported.
    auto done = platform::AsAccount(as, [&]() -> base::Result<void> {
      work();
      return {};
    });
    if (!done && !err) err = done.error();
    return done.has_value();
  };
  backup::Restored restored;
  // If the switch failed, restored is still empty and err already holds the reason, so
  // restored.err must not overwrite it.
  if (as_restorer([&] { restored = backup::Restore(ctx, options); })) err = restored.err;
  if (holding) {
    if (!err) {
      backup::Progress p = record->job.Get();
      p.phase = "checking";
      p.current.clear();
      record->job.Set(p);
      std::vector<std::string> roots;
      for (const std::string& root : holding->List()) {
        std::error_code ec;
        // Path records a root before anything is written to it, so a folder that was never made is
        // left out of the scan.
        if (fs::is_directory(root, ec)) roots.push_back(root);
      }
      auto held = antivirus_->CheckRestored(ctx, roots);
      if (!held) {
        err = held.error();
      } else {
        std::map<std::string, std::string> flagged;
        std::map<std::string, std::string> by_path;
        for (const backup::Staged& s : restored.result.StagedFiles()) {
          // The scanner may spell a path differently, so both sides are compared cleaned and in
          // lower case: a report on /r/a.TXT finds the staged /r/A.txt. The flag is then stored
          // under the staged spelling.
          by_path[LowerCase(CleanPath(s.held))] = s.held;
        }
        for (const HeldBack& h : *held) {
          if (auto it = by_path.find(LowerCase(CleanPath(h.path))); it != by_path.end()) {
            flagged[it->second] = h.reason;
          }
        }
        // If the identity cannot be taken here, err is set, and the step below discards the files.
        as_restorer([&] { restored.result.Commit(flagged); });
        restored.result.scanned = true;
      }
    }
    // Runs after success and failure alike. The discard comes before the holding folders are
    // deleted, while the staged files are still there.
    as_restorer([&] {
      if (err) restored.result.Discard();
      holding->Remove();
    });
    // Outside as_restorer on purpose: taking a folder out of the root of the file system needs the
    // service's rights.
    holding->RemoveGivenRoots();
  }
  {
    std::lock_guard lock(record->view_mu);
    // Set together with the result and the error, so a view that shows the restore as finished
    // also has its outcome.
    record->running = false;
    record->result = restored.result;
    if (err) {
      record->error = base::Is(*err, base::ErrCanceled) ? std::string("cancelled") : err->Text();
    }
  }
  if (err) {
    config_.LogErrorf("restore: {}", *err);
  } else {
    const backup::RestoreResult& r = restored.result;
    config_.Logf(
        "restore: {} files ({} MB) from snapshot {} of device {}, {} errors, {} held back by the "
        "antivirus",
        r.files, r.bytes / kMB, request.snapshot, request.source, r.errors.size(), r.held.size());
  }
  // Cancel and Stop may call this same function too, so it has to bear more than one call.
  record->job.cancel();
}

}  // namespace tarn::client
