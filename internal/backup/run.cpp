#include "internal/backup/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/backup/decided_files.h"
#include "internal/backup/detector.h"
#include "internal/backup/http_client.h"
#include "internal/backup/parent_files.h"
#include "internal/backup/parent_snapshot.h"
#include "internal/backup/paths.h"
#include "internal/backup/upload.h"
#include "internal/backup/walk.h"
#include "internal/platform/heap.h"

namespace tarn::backup {
namespace {

constexpr int kDefaultWorkers = 4;
// Ids per question when checking the chunks that unchanged files reuse: a request of a few
// hundred KiB to a store on another node.
constexpr size_t kMissingBatch = 4096;

int WorkersOf(const Options& o) { return o.workers > 0 ? o.workers : kDefaultWorkers; }

// The run's progress record and the pacing of its copying reports.
class Reporter {
 public:
  Reporter(const ProgressFn& sink, base::Clock& clock) : sink_(sink), pacer_(clock) {}

  Progress& State() { return state_; }
  void Now() {
    if (sink_) sink_(state_);
  }
  void Paced() {
    if (sink_ && pacer_.Due()) sink_(state_);
  }

 private:
  const ProgressFn& sink_;
  ProgressPacer pacer_;
  Progress state_;
};

using IDSet = std::unordered_set<Digest, DigestHash>;

// `ids` sorted, each once.
void MakeDistinct(std::vector<Digest>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  ids.shrink_to_fit();
}

// Which of `ids` (distinct) the store does not hold, asked in batches of kMissingBatch; the
// store names chunks in hex, so only a batch is ever in that form.
base::Result<IDSet> Missing(const base::Context& ctx, Store& store, std::span<const Digest> ids) {
  IDSet lost;
  std::vector<std::string> batch;
  auto ask = [&]() -> base::Result<void> {
    if (batch.empty()) return {};
    auto missing = store.Missing(ctx, batch);
    if (!missing) return base::Fail(missing.error());
    for (const auto& hex : *missing) {
      if (auto id = ParseChunkID(hex)) lost.insert(*id);  // none of ours if not an id
    }
    batch.clear();
    return {};
  };
  for (const Digest& id : ids) {
    batch.push_back(base::HexEncode(id));
    if (batch.size() == kMissingBatch) {
      if (auto r = ask(); !r) return base::Fail(r.error());
    }
  }
  if (auto r = ask(); !r) return base::Fail(r.error());
  return lost;
}

bool NamesAny(const ChunkList& chunks, const IDSet& ids) {
  return std::any_of(chunks.begin(), chunks.end(), [&](const auto& id) { return ids.contains(id); });
}

// Whether a reading of the parent should stop for the run's end: asked every few thousand
// entries, not for each.
base::Result<void> Going(const base::Context& ctx, size_t read) {
  if (read % 4096 != 0) return {};
  if (auto err = ctx.Err()) return base::Fail(*err);
  return {};
}

// What the run knows of its parent before the walk.
struct ParentIndex {
  ParentFiles files;
  std::optional<Alert> alert;
  size_t entries = 0;
  int64_t files_counted = 0;  // as its summary says
};

// Whether a reading of the parent that failed with `err` fails the run: a cancel, or a store
// that stopped answering. Anything else means the parent does not open, which costs only
// time: `unread` is told and every file is read.
base::Result<void> ParentUnread(const base::Context& ctx, const base::Error& err,
                                const std::function<void(const base::Error&)>& unread) {
  if (ctx.Err() || base::Is(err, ErrNoAnswer)) return base::Fail(err);
  if (unread) unread(err);
  return {};
}

// Reads the parent once for the index of its files and the chunk ids they name, asks the
// store which of those it lost (a prune or a loss) and marks the files that need one: they
// are read again rather than referenced. Done before the walk, while the run holds little
// else: a folder store's first question loads its index of packs, which for a moment takes
// twice its size. Nothing when the parent does not open; the store's failure to answer which
// chunks it lost is the store's, and fails the run like any other.
base::Result<std::optional<ParentIndex>> IndexParent(
    const base::Context& ctx, Store& store, ParentSnapshot& parent,
    const std::function<void(const base::Error&)>& unread) {
  ParentIndex out;
  std::vector<Digest> ids;
  auto summary = parent.Read(ctx, [&](const Entry& e) -> base::Result<void> {
    if (out.entries < ParentFiles::kNone) out.files.Add(e, static_cast<uint32_t>(out.entries));
    ids.insert(ids.end(), e.chunks.begin(), e.chunks.end());
    return Going(ctx, ++out.entries);
  });
  if (!summary) {
    if (auto r = ParentUnread(ctx, summary.error(), unread); !r) return base::Fail(r.error());
    return std::nullopt;
  }
  out.files.Seal();
  out.alert = std::move(summary->alert);
  out.files_counted = summary->files;
  MakeDistinct(ids);
  auto lost = Missing(ctx, store, ids);
  if (!lost) return base::Fail(lost.error());
  ids = {};
  if (lost->empty()) return out;
  size_t read = 0;
  auto marked = parent.Read(ctx, [&](const Entry& e) -> base::Result<void> {
    if (read < ParentFiles::kNone && !e.dir && NamesAny(e.chunks, *lost)) {
      out.files.MarkLost(e.path, static_cast<uint32_t>(read));
    }
    return Going(ctx, ++read);
  });
  if (!marked) {
    if (auto r = ParentUnread(ctx, marked.error(), unread); !r) return base::Fail(r.error());
    return std::nullopt;
  }
  return out;
}

// A file found unchanged: the position of the parent's entry it matched and its own.
struct Reuse {
  uint32_t parent_entry = 0;
  uint32_t entry = 0;
};

base::Error ParentChanged() {
  return base::Error(
      "backup: the previous snapshot changed while this backup read it; nothing was written");
}

// Reads the parent again and gives each file found unchanged the chunk list of the entry it
// matched. The parent must give the entries of its first reading: one that changed meanwhile
// fails the run rather than lend a file another's chunks.
base::Result<void> TakeChunks(const base::Context& ctx, ParentSnapshot& parent,
                              std::vector<Reuse> reuse, std::vector<Entry>& entries) {
  if (reuse.empty()) return {};
  std::sort(reuse.begin(), reuse.end(),
            [](const Reuse& a, const Reuse& b) { return a.parent_entry < b.parent_entry; });
  size_t next = 0;
  size_t at = 0;
  auto read = parent.Read(ctx, [&](const Entry& e) -> base::Result<void> {
    for (; next < reuse.size() && reuse[next].parent_entry == at; ++next) {
      Entry& mine = entries[reuse[next].entry];
      if (e.dir || e.size != mine.size || e.mod_time != mine.mod_time ||
          (e.path != mine.path && PathKey(e.path) != PathKey(mine.path))) {
        return base::Fail(ParentChanged());
      }
      mine.chunks = e.chunks;
    }
    return Going(ctx, ++at);
  });
  if (!read) return base::Fail(read.error());
  if (next != reuse.size()) return base::Fail(ParentChanged());
  return {};
}

// A file read, whose ids the upload tasks fill in: its entry's position and where its ids
// stand. 16 bytes: a first backup of a million files holds a million of them.
struct ReadIds {
  uint32_t entry = 0;
  uint32_t count = 0;
  uint64_t first = 0;

  ReadIds(size_t pos, IdRange ids)
      : entry(static_cast<uint32_t>(pos)), count(static_cast<uint32_t>(ids.count)), first(ids.first) {}
  IdRange Ids() const { return {.first = first, .count = count}; }
};

// What copying the files leaves for the manifest.
struct Copied {
  std::vector<bool> failed;  // by entry position: files that could not be read
  std::vector<Skip> read_failures;
  int64_t sent = 0;
  std::vector<std::string> sample;  // chunks stored, to fetch back after the commit
  std::optional<Alert> verdict;
  std::vector<Reuse> reuse;  // the files found unchanged, whose chunk lists the parent has
};

// Finds the files unchanged since the parent (their chunk lists are taken from it after),
// reads and stores the rest and lets the detector judge them. The parent's index, the
// detector and the uploader's buffers end with it, before the manifest is sealed.
base::Result<Copied> Copy(const base::Context& ctx, const Options& o, ParentFiles parent,
                          bool has_parent, Scanned& scanned, Reporter& progress) {
  Detector detector = NewDetector(has_parent ? &parent : nullptr);
  Uploader uploader(ctx, *o.store, *o.cipher, WorkersOf(o));

  progress.State() = {.phase = "copying",
                      .files = static_cast<int64_t>(scanned.files.size()),
                      .bytes = scanned.bytes};
  Copied out;
  out.failed.resize(scanned.entries.size());
  if (has_parent) out.reuse.reserve(scanned.files.size());  // sized once, not by doubling
  std::vector<ReadIds> named;  // the files read
  DecidedFiles decided(has_parent ? &parent : nullptr, scanned);
  while (const std::optional<DecidedFiles::File> file = decided.Next()) {
    if (auto err = uploader.Err()) {
      uploader.Stop();
      return base::Fail(*err);
    }
    if (auto err = ctx.Err()) {
      uploader.Stop();
      return base::Fail(*err);
    }
    const size_t pos = file->pos;
    Entry& e = scanned.entries[pos];
    progress.State().current = e.path;
    if (const auto& old = file->unchanged) {
      out.reuse.push_back({old->entry, static_cast<uint32_t>(pos)});
      e.look = old->look;
      detector.File(e.path, false, e.look);
      progress.State().done += e.size;
      progress.Paced();
      continue;
    }
    auto read = uploader.File(SystemPath(e.path), [&](size_t n) {
      progress.State().done += static_cast<int64_t>(n);
      progress.Paced();
    });
    if (!read) {
      if (auto err = ctx.Err()) {
        uploader.Stop();
        return base::Fail(*err);
      }
      out.read_failures.push_back({e.path, SkipReason(read.error())});
      out.failed[pos] = true;
      continue;
    }
    if (read->waited) decided.ReadWaited();
    named.emplace_back(pos, read->ids);
    e.size = read->size;
    e.mod_time = read->mod_time;
    e.look = read->look;
    detector.File(e.path, true, e.look);
  }
  if (auto r = uploader.Wait(); !r) return base::Fail(r.error());
  for (const ReadIds& r : named) scanned.entries[r.entry].chunks = uploader.IdsOf(r.Ids());
  out.sent = uploader.Sent();
  out.sample = uploader.StoredSample();
  out.verdict = detector.Verdict();
  return out;
}

// Why a run that could read none of its roots writes no snapshot: an empty backup of a
// folder that is missing or locked away is no backup.
base::Error NothingRead(const std::vector<Skip>& skips) {
  std::string text = "backup: none of the chosen folders could be read:";
  for (size_t i = 0; i < skips.size(); ++i) {
    text += fmt::format("{} {} ({})", i == 0 ? "" : ";", skips[i].path, skips[i].reason);
  }
  return base::Error(text);
}

// Fetches back chunks the run stored, once the store has committed: a store that takes chunks
// without keeping them is caught instead of leaving a snapshot nobody can restore. Only an
// answer counts: a fetch that fails on its way (a dropped connection) proves nothing.
base::Result<void> CheckStored(const base::Context& ctx, Store& store, const Cipher& cipher,
                               const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto blob = store.GetChunk(ctx, id);
    std::optional<base::Error> bad;
    if (!blob && !base::Is(blob.error(), ErrNotFound)) continue;
    if (!blob) {
      bad = blob.error();
    } else if (auto plain = cipher.Open(*blob, id); !plain) {
      bad = plain.error();
    } else if (cipher.ID(*plain) != id) {
      bad = base::Error("chunk content does not match its name");
    }
    if (bad) {
      return base::Fail(base::Errorf(
          "backup store: it took chunk {} from this backup, but does not give it back whole: {}",
          id, *bad));
    }
  }
  return {};
}

// The distinct chunk ids of the manifest's entries that the store lacks.
base::Result<IDSet> Unstored(const base::Context& ctx, Store& store, const Manifest& m) {
  std::vector<Digest> named;
  for (const Entry& e : m.entries) named.insert(named.end(), e.chunks.begin(), e.chunks.end());
  MakeDistinct(named);
  return Missing(ctx, store, named);
}

// Reads again every file of the manifest that needs a chunk the store lost while the run went
// on (a prune that no longer saw the run, a failed write) and stores what is missing. A file
// that changed meanwhile takes its new content; one that can no longer be read leaves the
// manifest for its skips.
// The chunks it stored are added to the sample to fetch back, which keeps only chunks that
// the manifest still names.
base::Result<void> StoreAgain(const base::Context& ctx, const Options& o, Manifest& m,
                              std::vector<std::string>& sample) {
  auto lost = Unstored(ctx, *o.store, m);
  if (!lost) return base::Fail(lost.error());
  if (lost->empty()) return {};
  Uploader uploader(ctx, *o.store, *o.cipher, WorkersOf(o));
  std::vector<ReadIds> named;
  std::vector<bool> gone(m.entries.size());
  for (size_t i = 0; i < m.entries.size(); ++i) {
    Entry& e = m.entries[i];
    if (!NamesAny(e.chunks, *lost)) continue;
    auto read = uploader.File(SystemPath(e.path), nullptr);
    if (!read) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      if (auto err = uploader.Err()) return base::Fail(*err);
      m.skips.push_back({e.path, SkipReason(read.error())});
      gone[i] = true;
      continue;
    }
    named.emplace_back(i, read->ids);
    e.size = read->size;
    e.mod_time = read->mod_time;
    e.look = read->look;
  }
  if (auto r = uploader.Wait(); !r) return base::Fail(r.error());
  for (const ReadIds& r : named) m.entries[r.entry].chunks = uploader.IdsOf(r.Ids());
  std::vector<Entry> kept;
  kept.reserve(m.entries.size());
  m.files = 0;
  m.bytes = 0;
  for (size_t i = 0; i < m.entries.size(); ++i) {
    if (gone[i]) continue;
    if (!m.entries[i].dir) {
      ++m.files;
      m.bytes += m.entries[i].size;
    }
    kept.push_back(std::move(m.entries[i]));
  }
  m.entries = std::move(kept);
  m.skipped = static_cast<int64_t>(m.skips.size());
  m.new_bytes += uploader.Sent();
  IDSet still_named;
  for (const Entry& e : m.entries) still_named.insert(e.chunks.begin(), e.chunks.end());
  std::erase_if(sample, [&](const std::string& hex) {
    auto id = ParseChunkID(hex);
    return !id || !still_named.contains(*id);
  });
  for (auto& id : uploader.StoredSample()) sample.push_back(std::move(id));
  return {};
}

// Whether the store lists the snapshot: a commit whose answer a cancellation cut off may have
// been made all the same.
bool Listed(Store& store, std::string_view name) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
  auto listed = store.Snapshots(ctx);
  cancel();
  return listed && std::any_of(listed->begin(), listed->end(),
                               [&](const SnapshotBlob& s) { return s.name == name; });
}

bool Holds(const std::vector<std::string>& acked, std::string_view first) {
  return std::find(acked.begin(), acked.end(), first) != acked.end();
}

// The snapshot's alert from the detector's verdict, the parent's alert if it is still open
// and the antivirus sentences.
std::optional<Alert> AlertOf(std::optional<Alert> verdict, const std::optional<Alert>& parent,
                             const Options& o, const std::string& name, base::Time start) {
  const Alert* open = nullptr;
  if (parent && parent->Ransomware() && !Holds(o.acked, parent->first)) open = &*parent;
  std::optional<Alert> alert = std::move(verdict);
  if (alert) {
    alert->first = open != nullptr ? open->first : name;
    alert->since = open != nullptr ? open->since : start;
  } else if (open != nullptr) {
    alert = Alert{.level = "ransomware",
                  .first = open->first,
                  .since = open->since,
                  .inherited = true,
                  .reasons = {std::string(kInheritedAlertReason)}};
  }
  if (!o.threats.empty()) {
    if (!alert) alert = Alert{.level = "threat"};
    alert->reasons.insert(alert->reasons.end(), o.threats.begin(), o.threats.end());
  }
  return alert;
}

// Sends the refs where the store takes them; the list is gone again before the manifest is
// sealed, so that the two are never held at once.
base::Result<void> SendRefs(const base::Context& ctx, const Options& o, const Manifest& m) {
  auto* refs = dynamic_cast<RefsStore*>(o.store);
  if (refs == nullptr) return {};
  size_t count = 0;
  for (const Entry& e : m.entries) count += e.chunks.size();
  std::vector<Digest> ids;
  ids.reserve(count);
  for (const Entry& e : m.entries) ids.insert(ids.end(), e.chunks.begin(), e.chunks.end());
  auto sent = refs->PutRefs(ctx, m.name, std::move(ids));
  if (!sent && !base::Is(sent.error(), ErrNotFound)) return base::Fail(sent.error());
  return {};
}

// Sends the refs, seals the snapshot and commits it.
base::Result<void> Commit(const base::Context& ctx, const Options& o, const Manifest& m) {
  if (auto r = SendRefs(ctx, o, m); !r) return r;
  auto summary = SealMeta(*o.cipher, m);
  if (!summary) return base::Fail(summary.error());
  auto manifest = SealManifest(*o.cipher, m, o.parent ? o.parent->SealedSize() : 0);
  if (!manifest) return base::Fail(manifest.error());
  if (auto r = o.store->PutSnapshot(ctx, m.name, *summary, *manifest); !r) {
    if (ctx.Done() && Listed(*o.store, m.name)) return {};
    return base::Fail(r.error());
  }
  return {};
}

}  // namespace

base::Result<Manifest> Run(const base::Context& ctx, Options o) {
  if (o.store == nullptr || o.cipher == nullptr) {
    return base::Fail(base::Error("backup: a store and a key are required"));
  }
  if (o.roots.empty()) return base::Fail(base::Error("backup: no folders chosen"));
  // Held to the end: no prune meanwhile deletes a chunk this run stores or finds present.
  std::unique_ptr<RunLease> lease;
  if (auto* leasing = dynamic_cast<LeasingStore*>(o.store)) {
    auto begun = leasing->BeginRun(ctx);
    if (!begun) return base::Fail(begun.error());
    lease = std::move(*begun);
  }
  base::Clock& clock = o.clock != nullptr ? *o.clock : base::RealClock();
  const base::Time start = clock.Now();  // the snapshot's name and date
  const base::MonoTime started = clock.Mono();
  Reporter progress(o.on_progress, clock);
  progress.State().phase = "scanning";
  progress.Now();

  WalkOptions walk{.roots = o.roots, .exclude = o.exclude, .skip_dirs = o.skip_dirs};
  ParentIndex parent;
  if (o.parent != nullptr) {
    auto indexed = IndexParent(ctx, *o.store, *o.parent, o.on_parent_unread);
    if (!indexed) return base::Fail(indexed.error());
    if (*indexed) {
      parent = std::move(**indexed);
      walk.expected_entries = parent.entries;
      walk.expected_files = std::min(parent.entries,
                                     static_cast<size_t>(std::max<int64_t>(parent.files_counted, 0)));
    } else {
      o.parent.reset();  // it does not open (damaged, gone): every file is read
    }
  }
  const bool has_parent = o.parent != nullptr;
  walk.on_progress = [&](int64_t files, int64_t bytes, const std::string& path) {
    progress.State() = {.phase = "scanning", .files = files, .bytes = bytes, .current = path};
    progress.Now();
  };
  auto scanned = Scan(ctx, walk);
  if (!scanned) return base::Fail(scanned.error());
  if (scanned->roots_read == 0) return base::Fail(NothingRead(scanned->skips));

  Copied copied;
  {
    auto done = Copy(ctx, o, std::move(parent.files), has_parent, *scanned, progress);
    if (!done) return base::Fail(done.error());
    copied = std::move(*done);
  }
  if (has_parent) {
    if (auto r = TakeChunks(ctx, *o.parent, std::move(copied.reuse), scanned->entries); !r) {
      return base::Fail(r.error());
    }
  }
  // The copying's many small pieces, the parent's index among them, are gone; the room they
  // leave goes back before the commit's large buffers are taken, rather than adding to them.
  platform::ReturnFreeHeap();
  progress.State().phase = "finishing";
  progress.State().sent = copied.sent;
  progress.Now();

  Manifest m;
  m.name = NewSnapshotName(start);
  m.time = InLocalZone(start);
  m.device = o.device;
  m.device_id = o.device_id;
  for (const auto& root : o.roots) m.roots.push_back(RecordPath(CleanPath(root)));
  // The walk's list becomes the manifest's where it stands: a second list of every entry
  // beside it would be the largest thing a run of many small files holds.
  m.entries = std::move(scanned->entries);
  size_t kept = 0;
  for (size_t i = 0; i < m.entries.size(); ++i) {
    if (copied.failed[i]) continue;
    Entry& e = m.entries[i];
    if (e.dir) {
      ++m.dirs;
    } else {
      ++m.files;
      m.bytes += e.size;
    }
    if (kept != i) m.entries[kept] = std::move(e);
    ++kept;
  }
  m.entries.resize(kept);
  m.skips = std::move(scanned->skips);
  m.skips.insert(m.skips.end(), copied.read_failures.begin(), copied.read_failures.end());
  m.skipped = static_cast<int64_t>(m.skips.size());
  m.above = std::move(scanned->above);
  m.new_bytes = copied.sent;
  m.checked = true;
  m.alert = AlertOf(std::move(copied.verdict), parent.alert, o, m.name, start);
  m.duration = clock.Mono() - started;

  std::vector<std::string> sample = std::move(copied.sample);
  copied = {};
  auto committed = Commit(ctx, o, m);
  if (!committed && base::Is(committed.error(), ErrChunksMissing)) {
    // The store lost chunks while the run went on: they are stored again, once.
    if (auto r = StoreAgain(ctx, o, m, sample); !r) return base::Fail(r.error());
    committed = Commit(ctx, o, m);
    if (!committed && base::Is(committed.error(), ErrChunksMissing)) {
      return base::Fail(base::Errorf(
          "backup store: it lost chunks of this backup while it ran, and again after they were "
          "stored once more: {}",
          committed.error()));
    }
  }
  if (!committed) return base::Fail(committed.error());
  if (auto r = CheckStored(ctx, *o.store, *o.cipher, sample); !r) {
    // Committed, but not to be restored: gone again where the store allows it, so that the
    // next run does not build on it.
    (void)o.store->DeleteSnapshot(ctx, m.name);
    return base::Fail(r.error());
  }
  return m;
}
}  // namespace tarn::backup
