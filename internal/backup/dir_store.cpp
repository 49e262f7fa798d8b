#include "internal/backup/dir_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "internal/backup/cipher.h"
#include "internal/backup/files.h"
#include "internal/backup/hash.h"
#include "internal/backup/pack_file.h"
#include "internal/base/clock.h"
#include "internal/base/system_error.h"
#include "internal/base/task.h"

namespace tarn::backup {
namespace {

constexpr std::string_view kMeta = ".meta";
constexpr std::string_view kFull = ".full";
constexpr std::string_view kRefs = ".refs";
constexpr std::string_view kTmp = ".tmp";
constexpr std::string_view kRun = ".run";
constexpr std::string_view kDamaged = ".damaged";
constexpr std::string_view kPacks = "packs";
// A pack whose unused part is larger than this share of its chunks' bytes is written anew
// with the rest by a prune; below it, rewriting would cost more than it frees.
constexpr uint64_t kRepackShare = 4;  // a quarter
// File times are kept at the kernel's coarse clock; a chunk touched right after a run began
// may read a moment older than the run's lease.
constexpr auto kTimeSlack = std::chrono::seconds(2);
constexpr size_t kRawIDSize = 32;
// A commit checks its refs this many bytes (whole ids) at a time.
constexpr size_t kRefsPiece = kRawIDSize * 4096;
// Uncommitted snapshot files younger than this may belong to a run still writing them.
constexpr auto kOrphanAge = std::chrono::hours(24);

base::Error BadID() { return base::Error("bad chunk id"); }
base::Error BadName() { return base::Error("bad snapshot name"); }

// The refs file's form of the ids: sorted and distinct, one after another.
base::ByteView SortedRawIDs(std::vector<Digest>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return {reinterpret_cast<const uint8_t*>(ids.data()), ids.size() * kRawIDSize};
}

// The entries of a folder that may be missing: a missing folder has none.
base::Result<std::vector<DirEntry>> ListIfPresent(const std::string& dir) {
  auto entries = ListDir(dir);
  if (!entries && IsNotExist(entries.error())) return std::vector<DirEntry>{};
  return entries;
}

// Adds the count and sizes of every file below dir, but for those below a folder `skip`.
base::Result<void> CountFiles(const std::string& dir, int64_t& files, int64_t& bytes,
                              std::string_view skip = {}) {
  auto entries = ListIfPresent(dir);
  if (!entries) return base::Fail(entries.error());
  for (const auto& e : *entries) {
    const std::string path = dir + "/" + e.name;
    if (e.kind == FileKind::kDir) {
      if (e.name == skip) continue;
      if (auto r = CountFiles(path, files, bytes); !r) return r;
      continue;
    }
    ++files;
    if (auto info = StatFile(path)) bytes += info->size;
  }
  return {};
}

// Runs the flushes side by side: each waits for the disk on its own, and a disk serves several
// at once. The first failure, if any.
base::Result<void> FlushAll(const std::vector<DirStore::Flush>& flushes) {
  constexpr size_t kTasks = 8;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<base::Error> first_err;
  auto work = [&] {
    for (size_t i; (i = next++) < flushes.size();) {
      if (auto r = flushes[i](); !r) {
        std::lock_guard lock(mu);
        if (!first_err) first_err = r.error();
      }
    }
  };
  std::vector<base::Task> tasks;
  for (size_t t = 1; t < std::min(kTasks, flushes.size()); ++t) {
    tasks.push_back(base::StartTask("backup sync", work));
  }
  work();
  for (auto& t : tasks) t.Wait();
  if (first_err) return base::Fail(*first_err);
  return {};
}

// Which of the folders chunks/00 to chunks/ff there are (all of them when they cannot be
// listed): a store whose chunks are mostly packed has few, and a chunk whose folder is not
// there needs no look for its file.
std::bitset<256> ChunkFolders(const std::string& chunks) {
  std::bitset<256> there;
  auto entries = ListDir(chunks);
  if (!entries) return IsNotExist(entries.error()) ? there : there.set();
  for (const auto& e : *entries) {
    if (e.kind == FileKind::kDir && e.name.size() == 2) {
      if (auto byte = base::HexDecode(e.name); byte && byte->size() == 1) there.set((*byte)[0]);
    }
  }
  return there;
}

constexpr auto kShared = platform::FileLock::Kind::kShared;

// A running backup's lease: its file, locked while the run lasts and removed at its end.
class DirRunLease final : public RunLease {
 public:
  explicit DirRunLease(platform::FileLock lock) : lock_(std::move(lock)) {}
  ~DirRunLease() override { lock_.RemoveFile(); }

 private:
  platform::FileLock lock_;
};

}  // namespace

// The source folder's descriptor, and those it had before the folder was made anew, which stay
// open while paths through them may be in use.
struct DirStore::Folder {
  std::mutex mu;
  base::UniqueFd fd;
  std::string at;  // the path through fd
  std::vector<base::UniqueFd> before;
  std::mutex taking_out;  // one pack rewritten at a time to take a damaged chunk out
};

base::Error NotFound(const base::Error& err) {
  return IsNotExist(err) ? base::Error(ErrNotFound) : err;
}

DirStore::DirStore(DirStoreConfig config)
    : config_(std::move(config)),
      folder_(std::make_shared<Folder>()),
      packs_(std::make_shared<PackIndex>(config_.log)) {
  if (config_.flush_behind) {
    flusher_ = std::make_shared<Flusher>(config_.root, config_.settle_when_idle);
    if (config_.pack_below > 0) {
      pack_writer_ = std::make_shared<PackWriter>(packs_, config_.settle_when_idle);
    }
  }
}

base::Result<void> DirStore::Open(bool create) const {
  Folder& f = *folder_;
  std::lock_guard lock(f.mu);
  if (f.fd.Valid()) {
    struct stat st {};
    // A folder removed since is made anew by the next write, as a missing one is.
    if (::fstat(f.fd.Get(), &st) != 0 || st.st_nlink > 0) return {};
  }
  auto fd = OpenOwnFolder(Root(), create ? 0700 : 0);
  if (!fd) return base::Fail(fd.error());
  if (f.fd.Valid()) f.before.push_back(std::move(f.fd));
  f.fd = std::move(*fd);
  f.at = PathThrough(f.fd);
  return {};
}

base::Result<bool> DirStore::OpenIfPresent() const {
  if (auto opened = Open(false); !opened) {
    if (IsNotExist(opened.error())) return false;
    return base::Fail(opened.error());
  }
  return true;
}

std::string DirStore::Here() const {
  std::lock_guard lock(folder_->mu);
  return folder_->at;
}

base::Error DirStore::Named(const base::Error& err) const {
  const std::string at = Here();
  std::string text = err.Text();
  bool named = false;
  for (size_t pos = 0; !at.empty() && (pos = text.find(at, pos)) != std::string::npos;) {
    const size_t end = pos + at.size();
    if (end < text.size() && text[end] != '/' && text[end] != ':' && text[end] != ' ') {
      pos = end;
      continue;
    }
    text.replace(pos, at.size(), Root());
    pos += Root().size();
    named = true;
  }
  return named ? base::Error(std::move(text)).WithCause(err) : err;
}

std::string DirStore::ChunksDir() const { return Here() + "/chunks"; }
std::string DirStore::PacksDir() const { return ChunksDir() + "/" + std::string(kPacks); }
std::string DirStore::SnapshotsDir() const { return Here() + "/snapshots"; }
std::string DirStore::RunsDir() const { return Here() + "/runs"; }
std::string DirStore::PruneLockPath() const { return Here() + "/prune.lock"; }

base::Result<std::optional<platform::FileLock>> DirStore::SharedPruneLock() const {
  auto present = OpenIfPresent();
  if (!present) return base::Fail(present.error());
  if (!*present) return std::optional<platform::FileLock>();
  auto lock = platform::FileLock::Wait(PruneLockPath(), 0600, kShared);
  if (!lock) {
    // A store this process may only read (a read-only drive, another's folder): it cannot be
    // pruned from here either.
    const int err = base::ErrnoOf(lock.error());
    if (err == EROFS || err == EACCES) return std::optional<platform::FileLock>();
    return base::Fail(lock.error());
  }
  return std::optional<platform::FileLock>(std::move(*lock));
}

base::Result<std::unique_ptr<RunLease>> DirStore::BeginRun(const base::Context&) {
  if (auto r = Open(true); !r) return base::Fail(r.error());
  if (auto r = MakeFolders(RunsDir(), 0700); !r) return base::Fail(Named(r.error()));
  // A prune under way ends first; one that starts later sees this run.
  auto prune = platform::FileLock::Wait(PruneLockPath(), 0600, kShared);
  if (!prune) return base::Fail(Named(prune.error()));
  std::string path = RunsDir() + "/" + RandomHex(8) + std::string(kRun);
  auto lock = platform::FileLock::Wait(path);
  if (!lock) return base::Fail(Named(lock.error()));
  return std::unique_ptr<RunLease>(new DirRunLease(std::move(*lock)));
}

std::optional<base::Time> DirStore::OldestRun() const {
  auto entries = ListDir(RunsDir());
  if (!entries) return std::nullopt;
  std::optional<base::Time> oldest;
  for (const auto& e : *entries) {
    if (!e.name.ends_with(kRun)) continue;
    const std::string path = RunsDir() + "/" + e.name;
    auto ended = platform::FileLock::Try(path);
    if (ended && *ended) {
      (*ended)->RemoveFile();  // its run is over, however it ended
      continue;
    }
    // Held by its run (or not to be judged): the run counts from the lease's start.
    if (auto info = StatFile(path); info && (!oldest || info->mod_time < *oldest)) {
      oldest = info->mod_time;
    }
  }
  return oldest;
}

std::string DirStore::ChunkPath(std::string_view id) const {
  return Root() + "/chunks/" + std::string(id.substr(0, 2)) + "/" + std::string(id);
}

std::string DirStore::SnapPath(std::string_view name, std::string_view ending) const {
  return Root() + "/snapshots/" + std::string(name) + std::string(ending);
}

std::string DirStore::ChunkAt(std::string_view id) const {
  return ChunksDir() + "/" + std::string(id.substr(0, 2)) + "/" + std::string(id);
}

std::string DirStore::SnapAt(std::string_view name, std::string_view ending) const {
  return SnapshotsDir() + "/" + std::string(name) + std::string(ending);
}

bool DirStore::Has(std::string_view name) const {
  auto present = OpenIfPresent();
  return present && *present && StatFile(SnapAt(name, kMeta)).has_value();
}

std::optional<base::Time> DirStore::Stored(std::string_view name) const {
  if (auto present = OpenIfPresent(); !present || !*present) return std::nullopt;
  auto info = StatFile(SnapAt(name, kMeta));
  if (!info) return std::nullopt;
  return info->mod_time;
}

bool DirStore::Refs(std::string_view name, std::unordered_set<std::string>& ids) const {
  if (auto present = OpenIfPresent(); !present || !*present) return false;
  auto raw = ReadFile(SnapAt(name, kRefs));
  if (!raw || raw->size() % kRawIDSize != 0) return false;
  for (size_t i = 0; i < raw->size(); i += kRawIDSize) {
    ids.insert(base::HexEncode(base::ByteView(*raw).subspan(i, kRawIDSize)));
  }
  return true;
}

base::Result<std::vector<std::string>> DirStore::Missing(const base::Context&,
                                                         const std::vector<std::string>& ids) {
  if (!std::all_of(ids.begin(), ids.end(), [](const auto& id) { return ValidID(id); })) {
    return base::Fail(BadID());
  }
  auto present = OpenIfPresent();
  if (!present) return base::Fail(present.error());
  if (!*present) return ids;
  // Packs another process put in place since are seen; an unreadable folder of packs only
  // makes their chunks look missing, and so stored again.
  (void)packs_->Refresh(PacksDir(), false);
  std::vector<bool> missing(ids.size());
  std::vector<size_t> packed;
  std::optional<platform::FileLock> no_prune;
  const std::bitset<256> spread = ChunkFolders(ChunksDir());
  for (size_t i = 0; i < ids.size(); ++i) {
    const RawID raw = *ParseRawID(ids[i]);
    // On its way into a pack of this store's own: the commit waits for it.
    if (pack_writer_ && pack_writer_->Holds(raw)) continue;
    if (packs_->Find(raw)) {
      packed.push_back(i);
      continue;
    }
    const std::string path = ChunkAt(ids[i]);
    if (!spread[raw[0]] || !StatFile(path)) {
      missing[i] = true;
      continue;
    }
    // Found present: a new time tells a prune that a running backup relies on it.
    if (!no_prune) {
      auto lock = SharedPruneLock();
      if (!lock) return base::Fail(Named(lock.error()));
      no_prune = std::move(*lock);
    }
    if (auto touched = TouchFile(path); !touched && IsNotExist(touched.error())) {
      missing[i] = true;  // pruned meanwhile
    }
  }
  if (!packed.empty()) {
    if (!no_prune) {
      auto lock = SharedPruneLock();
      if (!lock) return base::Fail(Named(lock.error()));
      no_prune = std::move(*lock);
    }
    TouchPacked(ids, packed, missing);
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (missing[i]) out.push_back(ids[i]);
  }
  return out;
}

void DirStore::TouchPacked(const std::vector<std::string>& ids, const std::vector<size_t>& places,
                           std::vector<bool>& missing) const {
  // A touch that fails for another reason (a store this process may only read) proves the
  // pack is there all the same.
  auto touch = [&](uint32_t pack) {
    const std::string name = packs_->PackName(pack);
    if (name.empty()) return false;
    auto touched = TouchFile(PacksDir() + "/" + name);
    return touched || !IsNotExist(touched.error());
  };
  std::map<uint32_t, std::vector<size_t>> by_pack;
  for (size_t i : places) {
    if (auto at = packs_->Find(*ParseRawID(ids[i]))) {
      by_pack[at->pack].push_back(i);
    } else {
      missing[i] = true;
    }
  }
  std::vector<size_t> moved;
  for (const auto& [pack, in] : by_pack) {
    if (!touch(pack)) moved.insert(moved.end(), in.begin(), in.end());
  }
  if (moved.empty()) return;
  // Replaced meanwhile (a prune wrote its chunks into a new pack) or gone with them.
  (void)packs_->Refresh(PacksDir(), true);
  std::map<uint32_t, bool> touched;
  for (size_t i : moved) {
    auto at = packs_->Find(*ParseRawID(ids[i]));
    if (!at) {
      const std::string path = ChunkAt(ids[i]);
      missing[i] = !TouchFile(path);
      continue;
    }
    auto [it, fresh] = touched.try_emplace(at->pack, false);
    if (fresh) it->second = touch(at->pack);
    missing[i] = !it->second;
  }
}

base::Result<void> DirStore::PutChunk(const base::Context&, std::string_view id,
                                      base::ByteView blob) {
  if (!ValidID(id)) return base::Fail(BadID());
  if (auto r = Open(true); !r) return r;
  if (pack_writer_ && blob.size() < config_.pack_below) {
    const RawID raw = *ParseRawID(id);
    if (pack_writer_->Holds(raw)) return {};
    if (auto at = packs_->Find(raw); at && !packs_->PackName(at->pack).empty()) {
      // The first stored copy wins; its pack gets a new time, as in Missing.
      auto no_prune = SharedPruneLock();
      if (!no_prune) return base::Fail(Named(no_prune.error()));
      auto touched = TouchFile(PacksDir() + "/" + packs_->PackName(at->pack));
      if (touched || !IsNotExist(touched.error())) return {};
    }
    if (auto r = pack_writer_->Add(PacksDir(), raw, blob); !r) return base::Fail(Named(r.error()));
    return {};
  }
  const std::string path = ChunkAt(id);
  if (StatFile(path)) {
    // The first stored copy wins; it gets a new time, as in Missing.
    auto no_prune = SharedPruneLock();
    if (!no_prune) return base::Fail(Named(no_prune.error()));
    if (auto touched = TouchFile(path); touched || !IsNotExist(touched.error())) return {};
  }
  if (!flusher_) {
    if (auto r = WriteFile(path, blob, Existing::kKeep); !r) return base::Fail(Named(r.error()));
    return {};
  }
  auto written = WriteUnflushed(path, blob, Existing::kKeep);
  if (!written) return base::Fail(Named(written.error()));
  flusher_->Add(std::move(*written));
  return {};
}

base::Result<void> DirStore::TakeOutDamaged(const base::Context&, std::string_view id,
                                            std::string_view copy_digest) {
  if (!ValidID(id)) return base::Fail(BadID());
  if (auto r = Open(false); !r) return base::Fail(NotFound(r.error()));
  (void)packs_->Refresh(PacksDir(), false);
  if (packs_->Find(*ParseRawID(id))) {
    auto taken = TakeOutPacked(id, copy_digest);
    if (taken) return taken;
    // A copy of its own file may be the one named, or be all there is once no pack holds it.
    const bool elsewhere =
        base::Is(taken.error(), ErrExists) || base::Is(taken.error(), ErrNotFound);
    if (!elsewhere || !StatFile(ChunkAt(id))) return taken;
  }
  const std::string path = ChunkAt(id);
  auto copy = ReadFile(path);
  if (!copy) return base::Fail(NotFound(Named(copy.error())));
  if (base::HexEncode(Sha256(*copy)) != copy_digest) return base::Fail(base::Error(ErrExists));
  // Kept aside rather than deleted: only its writer's word says it is damaged.
  if (auto r = PlaceFile({.path = path + std::string(kDamaged), .tmp = path,
                          .existing = Existing::kKeep});
      !r) {
    return base::Fail(Named(r.error()));
  }
  base::Logf(config_.log, "backup: chunk {} of {} was found damaged and taken out", id, Root());
  return {};
}

// The chunk's copy taken aside as its own file, as a chunk file's is, and its pack written
// anew without it. Alone, as a prune is: a prune might write the chunk into a pack of its
// own, and another process taking a chunk out of the same pack would write it anew from the
// same old pack, putting back what this one takes out; its pack is looked for once no other
// can rewrite it.
base::Result<void> DirStore::TakeOutPacked(std::string_view id, std::string_view copy_digest) {
  std::lock_guard one_at_a_time(folder_->taking_out);
  auto alone = platform::FileLock::Wait(PruneLockPath());
  if (!alone) return base::Fail(Named(alone.error()));
  if (auto r = packs_->Refresh(PacksDir(), true); !r) return base::Fail(Named(r.error()));
  const RawID raw = *ParseRawID(id);
  const auto at = packs_->Find(raw);
  if (!at) return base::Fail(base::Error(ErrNotFound));
  const std::string name = packs_->PackName(at->pack);
  if (name.empty()) return base::Fail(base::Error(ErrNotFound));
  const std::string path = PacksDir() + "/" + name;
  RawBuffer copy;
  if (auto r = ReadPackBlob(path, at->offset, at->length, copy); !r) {
    return base::Fail(NotFound(Named(r.error())));
  }
  const base::ByteView blob(copy.data(), at->length);
  if (base::HexEncode(Sha256(blob)) != copy_digest) return base::Fail(base::Error(ErrExists));
  auto entries = ReadPackIndex(path);
  if (!entries) return base::Fail(NotFound(Named(entries.error())));
  std::erase_if(*entries, [&](const PackEntry& e) { return e.id == raw; });
  if (auto r = WriteFile(ChunkAt(id) + std::string(kDamaged), blob, Existing::kKeep); !r) {
    return base::Fail(Named(r.error()));
  }
  if (!entries->empty()) {
    auto made = Repack(name, *entries);
    if (!made) return base::Fail(Named(made.error()));
    // The new pack's name lasts before the old pack goes.
    if (auto r = SyncDir(PacksDir()); !r) return base::Fail(Named(r.error()));
  }
  if (auto r = RemoveFile(path); !r && !IsNotExist(r.error())) return base::Fail(Named(r.error()));
  packs_->Drop(name);
  (void)packs_->Refresh(PacksDir(), true);
  base::Logf(config_.log, "backup: chunk {} of {} was found damaged and taken out", id, Root());
  return {};
}

base::Result<std::pair<std::string, uint64_t>> DirStore::Repack(
    const std::string& name, const std::vector<PackEntry>& entries) const {
  auto made = PackBuilder::Create(PacksDir());
  if (!made) return base::Fail(made.error());
  const std::string from = PacksDir() + "/" + name;
  RawBuffer blob;
  for (const auto& e : entries) {
    if (auto r = ReadPackBlob(from, e.offset, e.length, blob); !r) return base::Fail(r.error());
    if (auto r = made->Append(e.id, {blob.data(), e.length}); !r) return base::Fail(r.error());
  }
  if (auto r = made->Seal(); !r) return base::Fail(r.error());
  return std::pair(made->Name(), made->FileSize());
}

base::Result<std::optional<size_t>> DirStore::ReadPacked(const RawID& id,
                                                          RawBuffer& buffer) const {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto at = packs_->Find(id);
    if (!at) return std::optional<size_t>();
    auto read = ReadPackedAt(*at, buffer);
    if (read) return std::optional<size_t>(at->length);
    if (!IsNotExist(read.error())) return base::Fail(read.error());
    // Replaced meanwhile: a prune or a repair wrote a new pack.
    (void)packs_->Refresh(PacksDir(), true);
  }
  return std::optional<size_t>();
}

base::Result<void> DirStore::ReadPackedAt(const PackIndex::Location& at,
                                          RawBuffer& buffer) const {
  auto reader = packs_->Reader(at.pack, PacksDir());
  if (!reader) return base::Fail(reader.error());
  // A pack removed since it was opened holds what it held, but is no longer the store's.
  struct stat st {};
  if (::fstat((*reader)->Get(), &st) != 0) return base::Fail(base::ErrnoError("stat pack"));
  if (st.st_nlink == 0) return base::Fail(base::ErrnoError("read pack", ENOENT));
  return ReadPackBlobAt((*reader)->Get(), PacksDir() + "/" + packs_->PackName(at.pack), at.offset,
                        at.length, buffer);
}

base::Result<size_t> DirStore::ReadChunk(std::string_view id, RawBuffer& buffer) const {
  const RawID raw = *ParseRawID(id);
  auto packed = ReadPacked(raw, buffer);
  if (!packed) return base::Fail(packed.error());
  if (*packed) return **packed;
  auto n = ReadFileInto(ChunkAt(id), buffer);
  if (n || !IsNotExist(n.error())) return n;
  // Held in a pack this store is writing, or packed by another process since the index was
  // read: looked for once more.
  if (pack_writer_ && pack_writer_->Holds(raw)) pack_writer_->Settle(raw);
  (void)packs_->Refresh(PacksDir(), true);
  packed = ReadPacked(raw, buffer);
  if (!packed) return base::Fail(packed.error());
  if (*packed) return **packed;
  return n;
}

base::Result<base::Bytes> DirStore::GetChunk(const base::Context&, std::string_view id) {
  if (!ValidID(id)) return base::Fail(BadID());
  if (auto r = Open(false); !r) return base::Fail(NotFound(r.error()));
  RawBuffer buffer;
  auto n = ReadChunk(id, buffer);
  if (!n) return base::Fail(NotFound(Named(n.error())));
  return base::Bytes(buffer.data(), buffer.data() + *n);
}

base::Result<size_t> DirStore::GetChunkInto(const base::Context&, std::string_view id,
                                            RawBuffer& buffer) {
  if (!ValidID(id)) return base::Fail(BadID());
  if (auto r = Open(false); !r) return base::Fail(NotFound(r.error()));
  auto n = ReadChunk(id, buffer);
  if (!n) return base::Fail(NotFound(Named(n.error())));
  return n;
}

base::Result<void> DirStore::PutRefs(const base::Context&, std::string_view name,
                                     std::vector<Digest> ids) {
  if (!ValidName(name)) return base::Fail(BadName());
  if (Has(name)) return base::Fail(base::Error(ErrExists));
  if (auto r = Open(true); !r) return r;
  return PlaceRefs(name, SortedRawIDs(ids));
}

// Unflushed: the commit flushes them beside the manifest, in one go.
base::Result<void> DirStore::PlaceRefs(std::string_view name, base::ByteView refs) {
  auto file = WriteUnflushed(SnapAt(name, kRefs), refs, Existing::kReplace);
  if (!file) return base::Fail(Named(file.error()));
  file->fd.Close();
  if (auto r = PlaceFile(*file); !r) {
    (void)RemoveFile(file->tmp);
    return base::Fail(Named(r.error()));
  }
  return {};
}

base::Result<void> DirStore::PutRefsRaw(std::string_view name, base::ByteView refs) {
  if (!ValidName(name)) return base::Fail(BadName());
  if (refs.size() % kRawIDSize != 0) return base::Fail(base::Error("bad chunk list"));
  if (Has(name)) return base::Fail(base::Error(ErrExists));
  if (auto r = Open(true); !r) return r;
  // Sorted and distinct as every refs file is, whatever order the peer sent: the commit's
  // check reads the file as it lies and counts each id in it as a chunk.
  std::vector<Digest> ids(refs.size() / kRawIDSize);
  if (!refs.empty()) std::memcpy(ids.data(), refs.data(), refs.size());
  return PlaceRefs(name, SortedRawIDs(ids));
}

base::Result<void> DirStore::PutSnapshot(const base::Context&, std::string_view name,
                                         base::ByteView summary, base::ByteView manifest) {
  if (!ValidName(name)) return base::Fail(BadName());
  if (Has(name)) return base::Fail(base::Error(ErrExists));
  if (auto r = Open(true); !r) return r;
  // The manifest, the commit mark and the refs are flushed beside the chunk folders in one go,
  // then put in place in order: on a disk busy with other work each flush waits its turn, and
  // one after another they took seconds.
  auto full = WriteUnflushed(SnapAt(name, kFull), manifest, Existing::kReplace);
  if (!full) return base::Fail(Named(full.error()));
  auto meta = WriteUnflushed(SnapAt(name, kMeta), summary, Existing::kReplace);
  if (!meta) {
    (void)RemoveFile(full->tmp);
    return base::Fail(Named(meta.error()));
  }
  // A commit mark not put in place goes with the failure.
  struct DropUnplaced {
    const UnflushedFile& file;
    bool placed = false;
    ~DropUnplaced() {
      if (!placed) (void)RemoveFile(file.tmp);
    }
  } mark{*meta};
  // A chunk that failed to be put in place is missing, which the refs tell when they exist;
  // without them (an earlier client) any such failure fails the commit.
  std::optional<base::Error> unplaced;
  if (flusher_) {
    if (auto r = flusher_->Drain(); !r) unplaced = Named(r.error());
  }
  if (pack_writer_) {
    if (auto r = pack_writer_->Drain(); !r && !unplaced) unplaced = Named(r.error());
  }
  std::vector<Flush> files = {[&] { return FlushData(*full); }, [&] { return FlushData(*meta); }};
  if (const std::string refs = SnapAt(name, kRefs); StatFile(refs)) {
    files.push_back([refs] { return FlushFileAt(refs); });
  }
  if (auto r = SyncStored(std::move(files)); !r) {
    (void)RemoveFile(full->tmp);
    return base::Fail(Named(r.error()));
  }
  if (auto r = PlaceFile(*full); !r) return base::Fail(Named(r.error()));
  // The manifest's and the refs' names, before the commit mark's.
  if (auto r = SyncDir(SnapshotsDir()); !r) return base::Fail(Named(r.error()));
  // No prune runs from the check to the commit mark: one before it shows in the check, one
  // after it keeps what the committed refs name.
  auto no_prune = SharedPruneLock();
  if (!no_prune) return base::Fail(Named(no_prune.error()));
  if (auto unstored = UnstoredRefs(name)) {
    if (*unstored > 0) {
      base::Logf(config_.log, "backup: snapshot {} of {} names {} chunks the store lacks", name,
                 Root(), *unstored);
      return base::Fail(base::KindErrorf(ErrChunksMissing, "{} ({} of its chunks are missing)",
                                         ErrChunksMissing.text, *unstored));
    }
    if (unplaced) {
      base::Logf(config_.log, "backup: storing a chunk in {} failed: {}", Root(), *unplaced);
    }
  } else if (unplaced) {
    return base::Fail(*unplaced);
  }
  // The commit mark, last: every chunk, the refs and the manifest are on disk before it.
  mark.placed = true;
  if (auto r = PlaceFile(*meta); !r) return base::Fail(Named(r.error()));
  // Committed: the summary is in place and every reader lists the snapshot. Should the folder
  // flush fail now, reporting a failure would make a retry meet "exists"; the commit holds.
  if (auto r = SyncDir(SnapshotsDir()); !r) {
    base::Logf(config_.log, "backup: snapshot {} is stored, but flushing its folder failed: {}",
               name, Named(r.error()));
  }
  return {};
}

std::optional<size_t> DirStore::UnstoredRefs(std::string_view name) const {
  // Read as they lie in the file (distinct already) and a piece at a time: the whole list, or
  // a set of the ids in hex, would be among the largest things a commit of many small files
  // holds.
  if (auto present = OpenIfPresent(); !present || !*present) return std::nullopt;
  auto file = ReadOnlyFile::Open(SnapAt(name, kRefs));
  if (!file) return std::nullopt;
  (void)packs_->Refresh(PacksDir(), true);
  size_t unstored = 0;
  std::vector<uint8_t> piece(kRefsPiece);
  size_t held = 0;
  for (;;) {
    auto n = file->Read({piece.data() + held, piece.size() - held});
    if (!n) return std::nullopt;
    if (*n == 0) break;
    held += *n;
    const size_t whole = held - held % kRawIDSize;
    for (size_t i = 0; i < whole; i += kRawIDSize) {
      RawID id;
      std::memcpy(id.data(), piece.data() + i, kRawIDSize);
      if (!packs_->Find(id) && !StatFile(ChunkAt(HexID(id))).has_value()) ++unstored;
    }
    std::memmove(piece.data(), piece.data() + whole, held - whole);
    held -= whole;
  }
  if (held != 0) return std::nullopt;  // not a list of ids
  return unstored;
}

// Flushes the folders of everything stored so far. Chunk files are flushed as they are
// written, but their names last only once their folders are; doing that here, once per
// snapshot, instead of once per chunk, costs a few hundred flushes of mostly clean folders.
base::Result<void> DirStore::SyncStored(std::vector<Flush> also) const {
  auto subdirs = ListIfPresent(ChunksDir());
  if (!subdirs) return base::Fail(subdirs.error());
  std::vector<std::string> dirs;
  for (const auto& e : *subdirs) {
    if (e.kind == FileKind::kDir) dirs.push_back(ChunksDir() + "/" + e.name);
  }
  if (!subdirs->empty()) dirs.push_back(ChunksDir());
  for (auto& dir : dirs) also.push_back([dir = std::move(dir)] { return SyncDir(dir); });
  return FlushAll(also);
}

base::Result<std::vector<SnapshotBlob>> DirStore::Snapshots(const base::Context&) {
  auto present = OpenIfPresent();
  if (!present) return base::Fail(present.error());
  if (!*present) return std::vector<SnapshotBlob>{};
  auto entries = ListIfPresent(SnapshotsDir());
  if (!entries) return base::Fail(Named(entries.error()));
  std::vector<SnapshotBlob> list;
  for (const auto& e : *entries) {
    if (e.kind == FileKind::kDir || !e.name.ends_with(kMeta)) continue;
    const std::string name = e.name.substr(0, e.name.size() - kMeta.size());
    if (!ValidName(name)) continue;
    auto meta = ReadFile(SnapshotsDir() + "/" + e.name);
    if (!meta) continue;  // vanished or unreadable: not listed
    list.push_back({name, std::move(*meta)});
  }
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return SnapshotLess(a.name, b.name); });
  return list;
}

base::Result<base::Bytes> DirStore::GetSnapshot(const base::Context&, std::string_view name) {
  if (!ValidName(name)) return base::Fail(BadName());
  if (auto r = Open(false); !r) return base::Fail(NotFound(r.error()));
  auto blob = ReadFile(SnapAt(name, kFull));
  if (!blob) return base::Fail(NotFound(Named(blob.error())));
  return blob;
}

base::Result<void> DirStore::DeleteSnapshot(const base::Context&, std::string_view name) {
  if (!ValidName(name)) return base::Fail(BadName());
  if (auto r = Open(false); !r) return base::Fail(NotFound(r.error()));
  if (auto r = RemoveFile(SnapAt(name, kMeta)); !r) {
    return base::Fail(NotFound(Named(r.error())));
  }
  (void)RemoveFile(SnapAt(name, kFull));
  (void)RemoveFile(SnapAt(name, kRefs));
  return {};
}

void DirStore::PruneChunks(const base::Context& ctx, const std::string& dir,
                           const std::unordered_set<std::string>& keep,
                           std::optional<base::Time> live_since, Pruned& out) const {
  auto entries = ListDir(dir);
  if (!entries) return;  // missing or unreadable: passed over
  for (const auto& e : *entries) {
    if (out.err) return;
    const std::string path = dir + "/" + e.name;
    if (e.kind == FileKind::kDir) {
      PruneChunks(ctx, path, keep, live_since, out);
      continue;
    }
    if (auto err = ctx.Err()) {
      out.err = *err;
      return;
    }
    const bool tmp = e.name.ends_with(kTmp);
    // A copy taken out as damaged goes with its chunk.
    const std::string_view id = std::string_view(e.name).substr(
        0, e.name.ends_with(kDamaged) ? e.name.size() - kDamaged.size() : e.name.size());
    if (!tmp && (!ValidID(id) || keep.contains(std::string(id)))) continue;
    const bool chunk = !tmp && id.size() == e.name.size();
    const auto info = StatFile(path);
    if (!info || (live_since && info->mod_time >= *live_since)) continue;  // a run's, maybe
    if (tmp && flusher_ && flusher_->Holds(path)) continue;  // a chunk on its way in
    if (tmp && pack_writer_ && pack_writer_->HoldsFile(e.name)) continue;  // a pack being written
    // A leftover temporary file frees its room too, though it never was a chunk.
    if (RemoveFile(path)) {
      if (chunk) ++out.removed;
      out.freed += info->size;
    }
  }
}

void DirStore::PrunePacks(const base::Context& ctx, const std::unordered_set<std::string>& keep,
                          std::optional<base::Time> live_since, Pruned& out) const {
  const std::string dir = PacksDir();
  auto entries = ListDir(dir);
  if (!entries) return;  // missing or unreadable: passed over
  bool changed = false;
  for (const auto& e : *entries) {
    if (out.err) break;
    if (auto err = ctx.Err()) {
      out.err = *err;
      break;
    }
    if (e.kind != FileKind::kFile || !IsPackName(e.name)) continue;
    const std::string path = dir + "/" + e.name;
    const auto info = StatFile(path);
    if (!info || (live_since && info->mod_time >= *live_since)) continue;  // a run's, maybe
    // A damaged pack stays to be looked at by hand; its chunks count as missing.
    auto index = ReadPackIndex(path);
    if (!index) continue;
    std::vector<PackEntry> live;
    uint64_t all_bytes = 0;
    uint64_t dead_bytes = 0;
    for (const auto& x : *index) {
      all_bytes += x.length;
      if (keep.contains(HexID(x.id))) {
        live.push_back(x);
      } else {
        dead_bytes += x.length;
      }
    }
    const auto dead = static_cast<int64_t>(index->size() - live.size());
    if (dead == 0 || (!live.empty() && dead_bytes * kRepackShare <= all_bytes)) continue;
    int64_t kept_size = 0;
    if (!live.empty()) {
      auto made = Repack(e.name, live);
      if (!made) {
        out.err = made.error();
        break;
      }
      kept_size = static_cast<int64_t>(made->second);
      // The new pack's name lasts before the old pack goes.
      if (auto r = SyncDir(dir); !r) {
        out.err = r.error();
        break;
      }
    }
    changed = true;
    if (RemoveFile(path)) {
      out.removed += dead;
      out.freed += info->size - kept_size;
      packs_->Drop(e.name);
    }
  }
  if (changed) {
    (void)SyncDir(dir);
    (void)packs_->Refresh(dir, true);
  }
}

// Files of snapshots that were never committed (a run that failed before its commit mark)
// and temporary files that a failed write left behind, once they are old enough that no
// writer can still be at work on them.
void DirStore::PruneUncommitted() const {
  auto entries = ListDir(SnapshotsDir());
  if (!entries) return;
  const base::Time cutoff = Clock().Now() - kOrphanAge;
  for (const auto& e : *entries) {
    if (e.kind == FileKind::kDir) continue;
    const std::string_view file = e.name;
    const bool tmp = file.ends_with(kTmp);
    const bool part = file.ends_with(kFull) || file.ends_with(kRefs);
    if (!tmp && !part) continue;
    if (part && Has(file.substr(0, file.size() - kFull.size()))) continue;
    const std::string path = SnapshotsDir() + "/" + e.name;
    if (auto info = StatFile(path); info && info->mod_time < cutoff) (void)RemoveFile(path);
  }
}

// The file system's own time now, as the prune lock's new modification time: files written
// from here on have times no older, whatever the file system's clock and its granularity.
base::Time DirStore::SweepStart() const {
  if (TouchFile(PruneLockPath())) {
    if (auto info = StatFile(PruneLockPath())) return info->mod_time;
  }
  return base::RealClock().Now() - kTimeSlack;
}

Pruned DirStore::Prune(const base::Context& ctx, const std::vector<std::string>& keep) {
  return PruneKeeping(ctx, keep, std::nullopt);
}

Pruned DirStore::PruneKeeping(const base::Context& ctx, const std::vector<std::string>& keep,
                              std::optional<base::Time> live_since) {
  Pruned out;
  if (auto present = OpenIfPresent(); !present || !*present) {
    if (!present) out.err = present.error();
    return out;  // no folder: nothing stored
  }
  auto alone = platform::FileLock::Wait(PruneLockPath());
  if (!alone) {
    out.err = Named(alone.error());
    return out;
  }
  if (auto run = OldestRun(); run && (!live_since || *run < *live_since)) live_since = run;
  if (live_since) *live_since -= kTimeSlack;
  // What comes while the sweep runs belongs to a backup that began meanwhile: the chunks and
  // temporary files of a next run stay, whoever runs it.
  const base::Time sweep_start = SweepStart();
  if (!live_since || sweep_start < *live_since) live_since = sweep_start;
  std::unordered_set<std::string> keep_set(keep.begin(), keep.end());
  // What a snapshot committed since the caller listed them references stays too: its run
  // may have ended, and so its lease, before this prune began.
  if (auto committed = Snapshots(ctx)) {
    for (const auto& s : *committed) (void)Refs(s.name, keep_set);
  }
  PruneChunks(ctx, ChunksDir(), keep_set, live_since, out);
  PrunePacks(ctx, keep_set, live_since, out);
  PruneUncommitted();
  if (out.err) out.err = Named(*out.err);
  return out;
}

base::Result<backup::Stats> DirStore::Stats(const base::Context&) {
  backup::Stats stats;
  auto present = OpenIfPresent();
  if (!present) return base::Fail(present.error());
  if (!*present) return stats;
  auto entries = ListIfPresent(SnapshotsDir());
  if (!entries) return base::Fail(Named(entries.error()));
  for (const auto& e : *entries) {
    if (e.kind == FileKind::kDir) continue;
    if (e.name.ends_with(kMeta)) ++stats.snapshots;
    if (auto info = StatFile(SnapshotsDir() + "/" + e.name)) stats.bytes += info->size;
  }
  if (auto r = CountFiles(ChunksDir(), stats.chunks, stats.bytes, kPacks); !r) {
    return base::Fail(Named(r.error()));
  }
  if (auto r = packs_->Refresh(PacksDir(), true); !r) return base::Fail(Named(r.error()));
  const PackIndex::Totals packed = packs_->Count();
  stats.chunks += packed.chunks;
  stats.bytes += packed.bytes;
  return stats;
}

}  // namespace tarn::backup
