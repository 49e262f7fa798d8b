#include "internal/backup/dir_store.h"

#include <algorithm>
#include <chrono>

#include "internal/backup/files.h"
#include "internal/base/clock.h"

namespace tarn::backup {
namespace {

constexpr std::string_view kMeta = ".meta";
constexpr std::string_view kFull = ".full";
constexpr std::string_view kRefs = ".refs";
constexpr std::string_view kTmp = ".tmp";
constexpr size_t kRawIDSize = 32;
// Uncommitted snapshot files younger than this may belong to a run still writing them.
constexpr auto kOrphanAge = std::chrono::hours(24);

base::Error badID() { return base::Error("bad chunk id"); }
base::Error badName() { return base::Error("bad snapshot name"); }

base::Result<base::Bytes> rawIDs(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  base::Bytes raw;
  raw.reserve(ids.size() * kRawIDSize);
  for (const auto& id : ids) {
    if (!ValidID(id)) return base::Fail(badID());
    auto bytes = base::HexDecode(id);
    raw.insert(raw.end(), bytes->begin(), bytes->end());
  }
  return raw;
}

// The entries of a folder that may be missing: a missing folder has none.
base::Result<std::vector<DirEntry>> listIfPresent(const std::string& dir) {
  auto entries = listDir(dir);
  if (!entries && IsNotExist(entries.error())) return std::vector<DirEntry>{};
  return entries;
}

// Adds the count and sizes of every file below dir.
base::Result<void> countFiles(const std::string& dir, int64_t& files, int64_t& bytes) {
  auto entries = listIfPresent(dir);
  if (!entries) return base::Fail(entries.error());
  for (const auto& e : *entries) {
    const std::string path = dir + "/" + e.name;
    if (e.dir) {
      if (auto r = countFiles(path, files, bytes); !r) return r;
      continue;
    }
    ++files;
    if (auto info = statFile(path)) bytes += info->size;
  }
  return {};
}

}  // namespace

base::Error notFound(const base::Error& err) {
  return IsNotExist(err) ? base::Error(ErrNotFound) : err;
}

std::string DirStore::chunksDir() const { return root_ + "/chunks"; }
std::string DirStore::snapshotsDir() const { return root_ + "/snapshots"; }

std::string DirStore::chunkPath(std::string_view id) const {
  return chunksDir() + "/" + std::string(id.substr(0, 2)) + "/" + std::string(id);
}

std::string DirStore::snapPath(std::string_view name, std::string_view ending) const {
  return snapshotsDir() + "/" + std::string(name) + std::string(ending);
}

bool DirStore::has(std::string_view name) const {
  return statFile(snapPath(name, kMeta)).has_value();
}

std::optional<base::Time> DirStore::stored(std::string_view name) const {
  auto info = statFile(snapPath(name, kMeta));
  if (!info) return std::nullopt;
  return info->modTime;
}

bool DirStore::refs(std::string_view name, std::unordered_set<std::string>& ids) const {
  auto raw = readFile(snapPath(name, kRefs));
  if (!raw || raw->size() % kRawIDSize != 0) return false;
  for (size_t i = 0; i < raw->size(); i += kRawIDSize) {
    ids.insert(base::HexEncode(base::ByteView(*raw).subspan(i, kRawIDSize)));
  }
  return true;
}

base::Result<std::vector<std::string>> DirStore::Missing(const base::Context&,
                                                         const std::vector<std::string>& ids) {
  if (!std::all_of(ids.begin(), ids.end(), [](const auto& id) { return ValidID(id); })) {
    return base::Fail(badID());
  }
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    if (!statFile(chunkPath(id))) missing.push_back(id);
  }
  return missing;
}

base::Result<void> DirStore::PutChunk(const base::Context&, std::string_view id,
                                      base::ByteView blob) {
  if (!ValidID(id)) return base::Fail(badID());
  const std::string path = chunkPath(id);
  if (statFile(path)) return {};  // the first stored copy wins
  return writeFile(path, blob, Existing::kKeep);
}

base::Result<base::Bytes> DirStore::GetChunk(const base::Context&, std::string_view id) {
  if (!ValidID(id)) return base::Fail(badID());
  auto blob = readFile(chunkPath(id));
  if (!blob) return base::Fail(notFound(blob.error()));
  return blob;
}

base::Result<void> DirStore::PutRefs(const base::Context&, std::string_view name,
                                     const std::vector<std::string>& ids) {
  if (!ValidName(name)) return base::Fail(badName());
  if (has(name)) return base::Fail(base::Error(ErrExists));
  auto raw = rawIDs(ids);
  if (!raw) return base::Fail(raw.error());
  return writeFile(snapPath(name, kRefs), *raw, Existing::kReplace);
}

base::Result<void> DirStore::putRefsRaw(std::string_view name, base::ByteView refs) {
  if (!ValidName(name)) return base::Fail(badName());
  if (refs.size() % kRawIDSize != 0) return base::Fail(base::Error("bad chunk list"));
  if (has(name)) return base::Fail(base::Error(ErrExists));
  return writeFile(snapPath(name, kRefs), refs, Existing::kReplace);
}

base::Result<void> DirStore::PutSnapshot(const base::Context&, std::string_view name,
                                         base::ByteView summary, base::ByteView manifest) {
  if (!ValidName(name)) return base::Fail(badName());
  if (has(name)) return base::Fail(base::Error(ErrExists));
  if (auto r = writeFile(snapPath(name, kFull), manifest, Existing::kReplace); !r) return r;
  if (auto r = syncStored(); !r) return r;
  // The commit mark, last: every chunk, the refs and the manifest are on disk before it.
  if (auto r = writeFile(snapPath(name, kMeta), summary, Existing::kReplace); !r) return r;
  return syncDir(snapshotsDir());
}

// Flushes the folders of everything stored so far. Chunk files are flushed as they are
// written, but their names last only once their folders are; doing that here, once per
// snapshot, instead of once per chunk, costs a few hundred flushes of mostly clean folders.
base::Result<void> DirStore::syncStored() const {
  auto subdirs = listIfPresent(chunksDir());
  if (!subdirs) return base::Fail(subdirs.error());
  for (const auto& e : *subdirs) {
    if (!e.dir) continue;
    if (auto r = syncDir(chunksDir() + "/" + e.name); !r) return r;
  }
  if (!subdirs->empty()) {
    if (auto r = syncDir(chunksDir()); !r) return r;
  }
  return syncDir(snapshotsDir());
}

base::Result<std::vector<SnapshotBlob>> DirStore::Snapshots(const base::Context&) {
  auto entries = listIfPresent(snapshotsDir());
  if (!entries) return base::Fail(entries.error());
  std::vector<SnapshotBlob> list;
  for (const auto& e : *entries) {
    if (e.dir || !e.name.ends_with(kMeta)) continue;
    const std::string name = e.name.substr(0, e.name.size() - kMeta.size());
    if (!ValidName(name)) continue;
    auto meta = readFile(snapshotsDir() + "/" + e.name);
    if (!meta) continue;  // vanished or unreadable: not listed
    list.push_back({name, std::move(*meta)});
  }
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return snapshotLess(a.Name, b.Name); });
  return list;
}

base::Result<base::Bytes> DirStore::GetSnapshot(const base::Context&, std::string_view name) {
  if (!ValidName(name)) return base::Fail(badName());
  auto blob = readFile(snapPath(name, kFull));
  if (!blob) return base::Fail(notFound(blob.error()));
  return blob;
}

base::Result<void> DirStore::DeleteSnapshot(const base::Context&, std::string_view name) {
  if (!ValidName(name)) return base::Fail(badName());
  if (auto r = removeFile(snapPath(name, kMeta)); !r) return base::Fail(notFound(r.error()));
  (void)removeFile(snapPath(name, kFull));
  (void)removeFile(snapPath(name, kRefs));
  return {};
}

void DirStore::pruneChunks(const base::Context& ctx, const std::string& dir,
                           const std::unordered_set<std::string_view>& keep, Pruned& out) const {
  auto entries = listDir(dir);
  if (!entries) return;  // missing or unreadable: passed over
  for (const auto& e : *entries) {
    if (out.Err) return;
    const std::string path = dir + "/" + e.name;
    if (e.dir) {
      pruneChunks(ctx, path, keep, out);
      continue;
    }
    if (auto err = ctx.Err()) {
      out.Err = *err;
      return;
    }
    if (e.name.ends_with(kTmp)) {
      (void)removeFile(path);
    } else if (ValidID(e.name) && !keep.contains(e.name)) {
      const auto info = statFile(path);
      if (info && removeFile(path)) {
        ++out.Removed;
        out.Freed += info->size;
      }
    }
  }
}

// Files of snapshots that were never committed (a run that failed before its commit mark)
// and temporary files that a failed write left behind, once they are old enough that no
// writer can still be at work on them.
void DirStore::pruneUncommitted() const {
  auto entries = listDir(snapshotsDir());
  if (!entries) return;
  const base::Time cutoff = base::RealClock().Now() - kOrphanAge;
  for (const auto& e : *entries) {
    if (e.dir) continue;
    const std::string_view file = e.name;
    const bool tmp = file.ends_with(kTmp);
    const bool part = file.ends_with(kFull) || file.ends_with(kRefs);
    if (!tmp && !part) continue;
    if (part && has(file.substr(0, file.size() - kFull.size()))) continue;
    const std::string path = snapshotsDir() + "/" + e.name;
    if (auto info = statFile(path); info && info->modTime < cutoff) (void)removeFile(path);
  }
}

Pruned DirStore::Prune(const base::Context& ctx, const std::vector<std::string>& keep) {
  const std::unordered_set<std::string_view> keepSet(keep.begin(), keep.end());
  Pruned out;
  pruneChunks(ctx, chunksDir(), keepSet, out);
  pruneUncommitted();
  return out;
}

base::Result<backup::Stats> DirStore::Stats(const base::Context&) {
  backup::Stats stats;
  auto entries = listIfPresent(snapshotsDir());
  if (!entries) return base::Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.dir) continue;
    if (e.name.ends_with(kMeta)) ++stats.Snapshots;
    if (auto info = statFile(snapshotsDir() + "/" + e.name)) stats.Bytes += info->size;
  }
  if (auto r = countFiles(chunksDir(), stats.Chunks, stats.Bytes); !r) return base::Fail(r.error());
  return stats;
}

}  // namespace tarn::backup
