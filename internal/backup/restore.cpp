#include "internal/backup/restore.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "internal/backup/dest_map.h"
#include "internal/backup/files.h"
#include "internal/backup/paths.h"
#include "internal/base/system_error.h"
#include "internal/base/task.h"

namespace tarn::backup {
namespace {

constexpr unsigned kFolderMode = 0755;   // folders without recorded bits
constexpr unsigned kFileMode = 0644;     // files without recorded bits
constexpr unsigned kPrivateMode = 0700;  // a folder while the restore fills it
constexpr unsigned kFillingMode = 0600;  // a file while it is written
constexpr std::string_view kTempEnding = ".tnxrestore";
constexpr size_t kMaxName = 255;  // bytes in one name
constexpr size_t kTempRandom = 9;  // "-" and 8 hex digits
constexpr int kDefaultWorkers = 4;
// The most files and bytes a restore task takes at once (Work).
constexpr size_t kClaimFiles = 256;
constexpr int64_t kClaimBytes = 1 << 20;
constexpr auto kReportEvery = std::chrono::milliseconds(250);

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The name a file is written under until it is whole: its own name and ".tnxrestore", or,
// where that would not fit in a name, a shortened name with a random part.
std::string TempName(const std::string& name) {
  if (name.size() + kTempEnding.size() <= kMaxName) return name + std::string(kTempEnding);
  return name.substr(0, kMaxName - kTempEnding.size() - kTempRandom) + "-" + RandomHex(4) +
         std::string(kTempEnding);
}

base::Time TimeOfNanos(int64_t ns) { return base::Time(std::chrono::nanoseconds(ns)); }

int64_t NanosOf(base::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The folders a restore writes into, each resolved once (from its parent's descriptor, the top
// one from "/") and kept open while files go into it, so that a file costs no walk of its path.
// A bounded number stay open; one that a thread uses stays valid while another evicts it.
class FolderCache {
 public:
  using Fd = std::shared_ptr<const base::UniqueFd>;

  // The folder `path`, beneath the top of `at` (and as its owner allows), made (0755) when
  // missing.
  base::Result<Fd> Open(const Mapped& at, const std::string& path) {
    std::lock_guard lock(mu_);
    if (open_.size() > kMaxOpen) open_.clear();
    return OpenLocked(at.beneath, path, at.owner);
  }

 private:
  static constexpr size_t kMaxOpen = 256;

  base::Result<Fd> OpenLocked(const std::string& beneath, const std::string& path,
                              std::optional<uint32_t> owner) {
    std::string key = beneath + '\0' + path;
    if (auto it = open_.find(key); it != open_.end()) return it->second;
    base::UniqueFd fd;
    if (path.size() <= beneath.size()) {
      auto top = OpenBeneath(beneath, path, kFolderMode, owner);
      if (!top) return base::Fail(top.error());
      fd = std::move(top->fd);
    } else {
      auto parent = OpenLocked(beneath, FolderOf(path), owner);
      if (!parent) return base::Fail(parent.error());
      bool made = false;
      auto child = OpenChildFolder((*parent)->Get(), NameOf(path), path, kFolderMode, made);
      if (!child) return base::Fail(child.error());
      fd = std::move(*child);
    }
    auto shared = std::make_shared<const base::UniqueFd>(std::move(fd));
    open_.emplace(std::move(key), shared);
    return shared;
  }

  std::mutex mu_;
  std::unordered_map<std::string, Fd> open_;
};

// Writes the file that `fill` fills under a temporary name beside the target, gives it its
// attributes and the modification time (Unix nanoseconds, 0 for none) and renames it over the
// target. The temporary file is gone whatever fails.
template <class Fill>
base::Result<void> WriteBeside(FolderCache& folders, const Mapped& target, const Attrs& attrs,
                               int64_t mod_time, Fill&& fill, FileID* written_id = nullptr) {
  const std::string dir = FolderOf(target.path);
  auto folder = folders.Open(target, dir);
  if (!folder) return base::Fail(folder.error());
  const std::string name = NameOf(target.path);
  const std::string tmp = TempName(name);
  const int fd = (*folder)->Get();
  auto file = NewFile::CreateIn(fd, tmp, (dir == "/" ? "" : dir) + "/" + tmp,
                                attrs.mode ? kFillingMode : kFileMode);
  if (!file) return base::Fail(file.error());
  base::Result<void> written = fill(*file);
  if (written) written = SetAttrs(file->Fd(), attrs, file->Path());
  if (written && written_id != nullptr) {
    auto id = file->ID();
    if (id) *written_id = *id;
  }
  if (written && mod_time != 0) (void)file->SetTimes(TimeOfNanos(mod_time));  // a nicety
  if (auto closed = file->Close(); written && !closed) written = closed;
  if (written) written = RenameIn(fd, tmp, name, target.path);
  if (!written) RemoveIn(fd, tmp);
  return written;
}

// Makes a folder of the snapshot, private until FinishFolders gives it its recorded bits; one
// that was there already keeps its own. Without recorded bits it is made 0755 at once.
void MakeFolder(const Mapped& at, const Attrs& attrs, std::vector<RestoreFolder>& made) {
  auto opened =
      OpenBeneath(at.beneath, at.path, attrs.mode ? kPrivateMode : kFolderMode, at.owner);
  if (opened && opened->made && attrs.mode) made.push_back({at, attrs});
}

// Gives the folders made their attributes, the innermost first, so that a folder closed to
// its restorer is closed only once what lies in it is done.
void FinishFolders(const std::vector<RestoreFolder>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (auto opened = OpenBeneath(it->at.beneath, it->at.path, 0, it->at.owner)) {
      (void)SetAttrs(opened->fd.Get(), it->attrs, it->at.path);
    }
  }
}

}  // namespace

// One restore. Its files are written by tasks of its own side by side, each file whole by one
// of them; the caller's thread plans the work, takes the outcomes in manifest order and
// reports the progress.
class Restorer {
 public:
  Restorer(const base::Context& ctx, const RestoreOptions& o)
      : ctx_(ctx),
        o_(o),
        pacer_(o.clock != nullptr ? *o.clock : base::RealClock()),
        map_(o.paths, o.destination, o.manifest->roots),
        in_place_(o.destination.empty()),
        owners_(in_place_ ? OwnersOf(*o.manifest) : std::unordered_map<std::string, uint32_t>{}) {}

  Restored Run() {
    progress_.phase = "restoring";
    std::optional<ReadAccess> access;
    if (o_.reader) access.emplace(*o_.manifest, *o_.reader);
    for (const Entry* e : o_.manifest->Select(o_.paths)) {
      if (access && !access->Readable(*e)) {
        if (!e->dir) out_.result.errors.push_back({e->path, std::string(kNotYours)});
        continue;
      }
      if (e->dir) {
        CreateFolder(*e);
        continue;
      }
      ++progress_.files;
      progress_.bytes += e->size;
      Planned planned{.entry = e};
      // Mapped now only where a later step needs the paths (a staged file, a name of a file
      // with several); the others are mapped by the task that writes them, so that a restore
      // of millions of files holds no paths of its own beside the manifest's.
      if (o_.stage || e->link != 0) {
        planned.final_path = Map(e->path, false);
        if (*planned.final_path) {
          planned.target = o_.stage ? Staging(**planned.final_path) : **planned.final_path;
        }
        // Names of one file get it back as one file; staged files are checked one by one.
        if (e->link != 0 && !o_.stage && *planned.final_path) {
          const auto [first, fresh] = first_of_link_.try_emplace(e->link, files_.size());
          if (!fresh) planned.same_as = first->second;
        }
      }
      files_.push_back(std::move(planned));
    }
    Report();
    PlanClaims();
    const size_t workers_asked = o_.workers > 0 ? o_.workers : kDefaultWorkers;
    const size_t tasks = std::min(claims_.size() - 1, workers_asked);
    std::vector<base::Task> workers;
    for (size_t i = 0; i < tasks; ++i) {
      workers.push_back(base::StartTask("restore", [this] { Work(); }));
    }
    std::optional<base::Error> ended;
    for (size_t i = 0; i < files_.size() && !ended; ++i) ended = Take(i);
    for (auto& w : workers) w.Wait();
    FinishFolders(made_);
    if (ended) return Ended(*ended);
    progress_.done = progress_.bytes;
    Report();
    return std::move(out_);
  }

 private:
  struct Planned {
    const Entry* entry;
    std::optional<base::Result<Mapped>> final_path;  // none: mapped when it is written
    Mapped target;  // where the file is written: the final path or its holding place
    std::optional<size_t> same_as;  // an earlier name of the same file, restored first
    FileID written;                 // the file written, for its later names
    std::optional<base::Result<void>> outcome;
  };

  // Cuts the plan into the runs of files that tasks take one at a time (see Work).
  void PlanClaims() {
    size_t files = 0;
    int64_t bytes = 0;
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files == 0) claims_.push_back(i);
      ++files;
      bytes += files_[i].entry->size;
      if (files == kClaimFiles || bytes >= kClaimBytes) {
        files = 0;
        bytes = 0;
      }
    }
    claims_.push_back(files_.size());
  }

  // Restores files until none is left or the restore ends. A task takes the files in runs
  // (the plan lists a folder's files together), so that tasks seldom write into one folder at
  // once: every file made and renamed there waits for that folder's lock. A run ends early at
  // kClaimBytes, so that large files still go to tasks side by side.
  void Work() {
    RawBuffer blob;
    RawBuffer content;
    for (size_t claim; (claim = next_claim_++) + 1 < claims_.size();) {
      for (size_t i = claims_[claim]; i < claims_[claim + 1]; ++i) {
        Planned& f = files_[i];
        // Once the restore has ended nothing more is written, not even a file that needs no
        // chunk; every file still gets its outcome, which a later name of it waits for.
        base::Result<void> r;
        if (auto err = ctx_.Err()) {
          r = base::Fail(*err);
        } else {
          r = Write(f, blob, content);
        }
        std::lock_guard lock(mu_);
        f.outcome = std::move(r);
        changed_.notify_all();
      }
    }
  }

  base::Result<void> Write(Planned& f, RawBuffer& blob, RawBuffer& content) {
    if (!f.final_path) {
      auto final_path = Map(f.entry->path, false);
      if (!final_path) return base::Fail(final_path.error());
      return File(*final_path, *f.entry, blob, content, &f.written);
    }
    if (!*f.final_path) return base::Fail(f.final_path->error());
    if (f.same_as) {
      if (auto r = Link(files_[*f.same_as], f)) return r;
    }
    return File(f.target, *f.entry, blob, content, &f.written);
  }

  // Where a file of the plan goes, for the progress shown.
  std::string ShownPath(const Planned& f) const {
    if (f.final_path) return *f.final_path ? (*f.final_path)->path : f.entry->path;
    auto mapped = Map(f.entry->path, false);
    return mapped ? mapped->path : f.entry->path;
  }

  // Waits for file i's outcome, reporting progress meanwhile, and records it; the restore's
  // end when it was cancelled.
  std::optional<base::Error> Take(size_t i) {
    Planned& f = files_[i];
    {
      std::unique_lock lock(mu_);
      while (!f.outcome) {
        changed_.wait_for(lock, kReportEvery);
        if (o_.on_progress && pacer_.Due()) {
          progress_.done = done_;
          progress_.current = ShownPath(f);
          lock.unlock();
          Report();
          lock.lock();
        }
      }
    }
    const Entry& e = *f.entry;
    if (!*f.outcome) {
      if (auto err = ctx_.Err()) return err;
      out_.result.errors.push_back({e.path, f.outcome->error().Text()});
      return std::nullopt;
    }
    ++out_.result.files;
    out_.result.bytes += e.size;
    if (o_.stage) {
      out_.result.staged_.push_back(
          {e.path, f.target.path, (*f.final_path)->path, e.size, (*f.final_path)->beneath,
           (*f.final_path)->owner});
    }
    return std::nullopt;
  }

  // A folder whose mapping is refused is passed over; one that cannot be made lets its files
  // fail on their own.
  void CreateFolder(const Entry& e) {
    auto mapped = Map(e.path, true);
    if (!mapped) return;
    if (o_.stage) {
      out_.result.dirs_.push_back({*mapped, AttrsOf(e)});
    } else {
      MakeFolder(*mapped, AttrsOf(e), made_);
    }
  }

  // The recorded bits, and in place the recorded owner.
  Attrs AttrsOf(const Entry& e) const {
    if (e.mode == 0) return {};  // an older record
    Attrs attrs{.mode = e.mode & (e.dir ? 01777 : 0777)};
    if (in_place_) attrs.owner = Owner{e.user, e.group};
    return attrs;
  }

  // The holding place of a file, resolved beneath the folder of its final path when it lies
  // there and otherwise beneath the root: the holding folders are made afresh.
  Mapped Staging(const Mapped& final_path) const {
    std::string held = o_.stage(final_path.path);
    if (Under(held, final_path.beneath)) {
      return {std::move(held), final_path.beneath, final_path.owner};
    }
    return {std::move(held), "/"};
  }

  // Where a snapshot path goes; in place with the owner of the backed-up folder it lies in.
  base::Result<Mapped> Map(const std::string& path, bool dir) const {
    auto mapped = map_.Map(path, dir);
    if (mapped && in_place_) {
      if (auto it = owners_.find(mapped->beneath); it != owners_.end()) mapped->owner = it->second;
    }
    return mapped;
  }

  // The recorded owners of the folders a restore in place writes beneath: each backed-up
  // folder, and the folder of a backed-up file.
  static std::unordered_map<std::string, uint32_t> OwnersOf(const Manifest& m) {
    std::unordered_map<std::string, uint32_t> out;
    std::unordered_map<std::string, const Above*> above;
    for (const Above& a : m.above) above.emplace(PathKey(a.root), &a);
    std::unordered_set<std::string> roots;
    for (const std::string& r : m.roots) roots.insert(PathKey(r));
    for (const Entry& e : m.entries) {
      if (e.mode == 0 || !roots.contains(PathKey(e.path))) continue;
      if (e.dir) {
        out.emplace(SystemPath(e.path), e.user);
      } else if (auto a = above.find(PathKey(e.path));
                 a != above.end() && !a->second->folders.empty() &&
                 a->second->folders.back().mode != 0) {
        out.emplace(SystemPath(ParentOf(e.path)), a->second->folders.back().user);
      }
    }
    return out;
  }

  Restored Ended(base::Error err) {
    // Files finished by other tasks after the one that ended count as done too.
    out_.err = std::move(err);
    return std::move(out_);
  }

  void Report() {
    if (o_.on_progress) o_.on_progress(progress_);
  }

  // Gives the file that `first` wrote the name of `f`, once it is written; an error when it
  // cannot (it failed, lies on another volume, or what stands at its name is another file by
  // now), and then `f` is written on its own.
  base::Result<void> Link(const Planned& first, Planned& f) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return first.outcome.has_value(); });
      if (!*first.outcome) return base::Fail(first.outcome->error());
    }
    auto from = folders_.Open(first.target, FolderOf(first.target.path));
    auto to = folders_.Open(f.target, FolderOf(f.target.path));
    if (!from || !to) return base::Fail(!from ? from.error() : to.error());
    const std::string name = NameOf(f.target.path);
    const std::string tmp = TempName(name);
    RemoveIn((*to)->Get(), tmp);
    auto linked = LinkIn((*from)->Get(), NameOf(first.target.path), (*to)->Get(), tmp,
                         f.target.path);
    if (!linked) return base::Fail(linked.error());
    base::Result<void> placed;
    if (*linked != first.written) {
      placed = base::Fail(base::Error("the first name of the file stands for another by now"));
    } else {
      placed = RenameIn((*to)->Get(), tmp, name, f.target.path);
    }
    // A name that was this file already keeps it; the temporary one goes either way.
    RemoveIn((*to)->Get(), tmp);
    if (placed) f.written = first.written;
    return placed;
  }

  // Every chunk is fetched, opened and checked against its name before it is written.
  base::Result<void> File(const Mapped& target, const Entry& e, RawBuffer& blob,
                          RawBuffer& content, FileID* written) {
    auto fill = [&](NewFile& file) -> base::Result<void> {
      int64_t written = 0;
      for (const Digest& raw : e.chunks) {
        if (auto err = ctx_.Err()) return base::Fail(*err);
        const std::string id = base::HexEncode(raw);
        auto size = o_.store->GetChunkInto(ctx_, id, blob);
        if (!size) return base::Fail(base::Errorf("fetch chunk: {}", size.error()));
        auto plain = o_.cipher->OpenInPlace({blob.data(), *size}, id, content);
        if (!plain) return base::Fail(plain.error());
        if (o_.cipher->ID(*plain) != id) {
          return base::Fail(base::Error("chunk content does not match its name"));
        }
        if (auto r = file.WriteSparse(*plain); !r) return r;
        written += static_cast<int64_t>(plain->size());
        done_ += static_cast<int64_t>(plain->size());
      }
      if (written != e.size) {
        return base::Fail(
            base::Errorf("the chunks hold {} bytes where the snapshot lists {}", written, e.size));
      }
      return file.SetSize(written);
    };
    return WriteBeside(folders_, target, AttrsOf(e), e.mod_time, fill, written);
  }

  const base::Context& ctx_;
  const RestoreOptions& o_;
  ProgressPacer pacer_;
  DestMapper map_;
  const bool in_place_;
  const std::unordered_map<std::string, uint32_t> owners_;  // in place: see OwnersOf
  std::vector<RestoreFolder> made_;  // folders made, to be given their attributes at the end
  FolderCache folders_;
  std::unordered_map<uint64_t, size_t> first_of_link_;  // a file's first name among files_
  Progress progress_;
  Restored out_;
  std::vector<Planned> files_;
  std::vector<size_t> claims_;  // where each run of files begins, then the end of the plan
  std::atomic<size_t> next_claim_{0};
  std::atomic<int64_t> done_{0};
  std::mutex mu_;  // guards the outcomes of files_
  std::condition_variable changed_;
};

Restored Restore(const base::Context& ctx, const RestoreOptions& o) {
  if (o.store == nullptr || o.cipher == nullptr || o.manifest == nullptr) {
    return {.err = base::Error("restore: a store, a key and a snapshot are required")};
  }
  bool any = false;
  for (const auto& e : o.manifest->entries) {
    if (o.paths.empty() || std::any_of(o.paths.begin(), o.paths.end(),
                                       [&](const auto& p) { return Under(e.path, p); })) {
      any = true;
      break;
    }
  }
  if (!any) return {.err = base::Error("nothing in this snapshot matches the chosen paths")};
  return Restorer(ctx, o).Run();
}

void RestoreResult::Commit(const std::map<std::string, std::string>& flagged) {
  std::vector<RestoreFolder> made;
  for (const auto& dir : dirs_) MakeFolder(dir.at, dir.attrs, made);
  files = 0;
  bytes = 0;
  for (const Staged& s : staged_) {
    if (auto reason = flagged.find(s.held); reason != flagged.end()) {
      (void)RemoveFile(s.held);
      held.push_back({s.path, reason->second});
      continue;
    }
    if (auto info = StatFile(s.held); !info) {
      // Only a file known to be gone was removed by the check; anything else failed it.
      if (IsNotExist(info.error())) {
        held.push_back({s.path, std::string(kRemovedWhileChecked)});
      } else {
        (void)RemoveFile(s.held);
        errors.push_back({s.path, info.error().Text()});
      }
      continue;
    }
    if (auto r = MoveFile(s.held, {s.final, s.beneath, s.owner}); !r) {
      (void)RemoveFile(s.held);
      errors.push_back({s.path, r.error().Text()});
      continue;
    }
    ++files;
    bytes += s.size;
  }
  FinishFolders(made);
  staged_.clear();
  dirs_.clear();
}

void RestoreResult::Discard() {
  for (const Staged& s : staged_) (void)RemoveFile(s.held);
  files = 0;
  bytes = 0;
  staged_.clear();
  dirs_.clear();
}

base::Result<void> MoveFile(const std::string& from, const Mapped& to) {
  auto folder = OpenBeneath(to.beneath, FolderOf(to.path), kFolderMode, to.owner);
  if (!folder) return base::Fail(folder.error());
  auto moved = RenameInto(from, folder->fd.Get(), NameOf(to.path), to.path);
  if (moved || base::ErrnoOf(moved.error()) != EXDEV) return moved;
  auto source = ReadOnlyFile::Open(from);
  if (!source) return base::Fail(source.error());
  const FileInfo& info = source->Info();
  const Attrs attrs{.mode = info.mode & 0777, .owner = Owner{info.user, info.group}};
  auto copy = [&](NewFile& file) -> base::Result<void> {
    base::Bytes buf(1 << 20);
    for (;;) {
      auto n = source->Read(buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return {};
      if (auto r = file.Write(base::ByteView(buf).first(*n)); !r) return r;
    }
  };
  FolderCache folders;
  auto copied = WriteBeside(folders, to, attrs, NanosOf(info.mod_time), copy);
  if (!copied) return copied;
  return RemoveFile(from);
}

}  // namespace tarn::backup
