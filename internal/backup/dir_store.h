// The folder store: one source device's backups kept as plain files in a folder (on a second
// drive, a network share, or the folder where this PC keeps other nodes' backups):
//
//   chunks/ab/abcd...       one sealed chunk, named by its id, spread by its first two digits
//   chunks/ab/abcd....damaged  a copy its writer found damaged, kept aside until a prune
//   chunks/packs/RANDOM.pack   many small chunks in one file (pack_file.h), written by stores
//                           that flush behind their writers; a chunk is in one or the other
//   snapshots/NAME.meta     the sealed summary; written last, its presence commits NAME
//   snapshots/NAME.full     the sealed manifest
//   snapshots/NAME.refs     the ids NAME references: sorted, distinct, 32 raw bytes each
//   runs/RANDOM.run         one running backup, locked by it while it runs; made at its start
//   prune.lock              taken by a prune and by taking a damaged chunk out of a pack
//                           alone, by the others briefly and side by side
//
// Every file is written whole under a temporary name of its writer's own (ending in ".tmp")
// and flushed before it is put in place. Before a snapshot's commit mark is written, the
// folders of every stored chunk and of the snapshot's files are flushed too, so a committed
// snapshot never outlives a crash that loses its chunks, and the commit mark is refused while
// the snapshot's refs name a chunk that is not stored (a packed chunk counts only once its
// pack is in place). A stored chunk is never replaced; a copy its writer found damaged is
// taken out (kept aside), so that it can be stored again.
//
// A prune never deletes what a running backup relies on, whichever process runs either: a run
// holds a lease (BeginRun) from its start to its end, a chunk that a run finds present gets a
// new modification time (a packed one: its pack, once per pack and call), and a prune keeps
// every chunk younger than the oldest running backup or its own start (every chunk of a pack
// that young). A prune deletes a pack none of whose chunks is kept, and writes the kept
// chunks of a pack that is mostly unused into a new pack, in place before the old one goes.
// The prune lock keeps a prune's look at the runs and chunks whole: runs begin and chunks are
// found present only before or after it. A killed run's lease ends with it, so the next prune
// frees what it left.
//
// The source folder is opened once, from the base folder and without following a link at its
// name, and all file work goes through that descriptor: nothing put at its name later (a base
// folder that other accounts may write, as a shared drive's often is) leads the store
// elsewhere. A source folder that is a link, or that belongs to an account other than the one
// doing the file work or the administrator, is refused.
//
// DirStore holds no state of its own (but for the optional flusher and pack writer behind its
// chunk writes, the index of its packs and the descriptor of its folder, which copies share):
// writers of one source are kept apart by their callers (one run per device; the store
// service's source lock around snapshot writes, deletes and prunes). Chunk writes and all
// reads may run at any time from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/backup/flusher.h"
#include "internal/backup/pack_index.h"
#include "internal/backup/pack_writer.h"
#include "internal/backup/store.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/platform/file_lock.h"

namespace tarn::backup {

struct DirStoreConfig {
  std::string root;              // the source folder; nothing is created before the first write
  base::Clock* clock = nullptr;  // judges the age of leftovers; none: the machine's clock
  base::LogFn log;               // none: nothing is logged
  // Chunks are flushed and put in place behind PutChunk, in batches (Flusher), and PutChunk
  // returns once they are written: a run goes on while the disk catches up, and PutSnapshot
  // waits for all of them (failing with the first failed one) before it commits. For a store
  // that lives through a run; copies of the store share its batches.
  bool flush_behind = false;
  // With flush_behind, chunks that wait are settled too once none came for this long (for a
  // store service, whose callers may stop without a commit).
  std::optional<base::Duration> settle_when_idle;
  // With flush_behind, sealed chunks smaller than this go into packs; 0: none do.
  size_t pack_below = 64 << 10;
};

class DirStore final : public Store,
                       public RefsStore,
                       public LeasingStore,
                       public RepairingStore {
 public:
  // One flush of a file or folder, run beside others.
  using Flush = std::function<base::Result<void>()>;

  explicit DirStore(DirStoreConfig config);

  const std::string& Root() const { return config_.root; }

  base::Result<void> DeleteSnapshot(const base::Context& ctx, std::string_view name) override;
  base::Result<base::Bytes> GetChunk(const base::Context& ctx, std::string_view id) override;
  base::Result<size_t> GetChunkInto(const base::Context& ctx, std::string_view id,
                                    RawBuffer& buffer) override;
  base::Result<base::Bytes> GetSnapshot(const base::Context& ctx, std::string_view name) override;
  base::Result<std::vector<std::string>> Missing(const base::Context& ctx,
                                                 const std::vector<std::string>& ids) override;
  // Keeps too what the refs of every snapshot committed by then name, what running backups
  // stored or found present, and whatever was stored since the prune began (a backup that
  // started meanwhile). Also removes temporary files below chunks/, and
  // uncommitted manifests, refs and temporary files in snapshots/ older than a day. Stops with
  // the context's error when it ends.
  Pruned Prune(const base::Context& ctx, const std::vector<std::string>& keep) override;
  // The same, keeping too every chunk stored or found present since `live_since` (the start
  // of running backups that hold no lease here: the store service's callers).
  Pruned PruneKeeping(const base::Context& ctx, const std::vector<std::string>& keep,
                      std::optional<base::Time> live_since);
  base::Result<void> PutChunk(const base::Context& ctx, std::string_view id,
                              base::ByteView blob) override;
  // Refuses with ErrChunksMissing a snapshot whose refs name a chunk the store does not hold.
  base::Result<void> PutSnapshot(const base::Context& ctx, std::string_view name,
                                 base::ByteView summary, base::ByteView manifest) override;
  base::Result<std::vector<SnapshotBlob>> Snapshots(const base::Context& ctx) override;
  base::Result<backup::Stats> Stats(const base::Context& ctx) override;
  base::Result<void> PutRefs(const base::Context& ctx, std::string_view name,
                             std::vector<Digest> ids) override;
  base::Result<std::unique_ptr<RunLease>> BeginRun(const base::Context& ctx) override;
  // The chunk file goes aside as ID.damaged (the first such copy stays there), so the id is
  // missing until it is stored again.
  base::Result<void> TakeOutDamaged(const base::Context& ctx, std::string_view id,
                                    std::string_view copy_digest) override;

  // For the store service, which takes refs as the client sent them (sorted raw ids).
  base::Result<void> PutRefsRaw(std::string_view name, base::ByteView refs);
  // Adds the ids of NAME.refs to the set; false when the file cannot be read or is not whole.
  bool Refs(std::string_view name, std::unordered_set<std::string>& ids) const;
  // Whether NAME is committed.
  bool Has(std::string_view name) const;
  // When NAME's summary was stored; nothing when there is none.
  std::optional<base::Time> Stored(std::string_view name) const;

  // The paths of the layout, by the source folder's name.
  std::string ChunkPath(std::string_view id) const;
  std::string SnapPath(std::string_view name, std::string_view ending) const;

 private:
  struct Folder;
  // Opens the source folder once (with `create`, makes it when missing); then the path of the
  // layout's files go through. Fails as not existing when it is missing.
  base::Result<void> Open(bool create) const;
  // Open, where a missing folder is no error: whether there is one.
  base::Result<bool> OpenIfPresent() const;
  // The error with the source folder named as the user knows it.
  base::Error Named(const base::Error& err) const;
  // The source folder through its descriptor, once opened.
  std::string Here() const;
  std::string ChunkAt(std::string_view id) const;
  std::string SnapAt(std::string_view name, std::string_view ending) const;
  std::string ChunksDir() const;
  std::string PacksDir() const;
  std::string SnapshotsDir() const;
  std::string RunsDir() const;
  std::string PruneLockPath() const;
  // The prune lock taken side by side with others; nothing where the store has no folder
  // yet (and so nothing a prune could delete).
  base::Result<std::optional<platform::FileLock>> SharedPruneLock() const;
  // The start of the oldest running backup with a lease; the leases of ended runs go.
  std::optional<base::Time> OldestRun() const;
  void PruneChunks(const base::Context& ctx, const std::string& dir,
                   const std::unordered_set<std::string>& keep,
                   std::optional<base::Time> live_since, Pruned& out) const;
  void PruneUncommitted() const;
  base::Time SweepStart() const;
  // Flushes the chunk folders side by side with `also`.
  base::Result<void> SyncStored(std::vector<Flush> also) const;
  // Puts the snapshot's refs in place, unflushed: its commit flushes them.
  base::Result<void> PlaceRefs(std::string_view name, base::ByteView refs);
  // The ids the named snapshot's refs hold whose chunks are not stored; nothing when it has no
  // refs file to judge by.
  std::optional<size_t> UnstoredRefs(std::string_view name) const;
  // Reads a chunk from its pack or its own file into the buffer; its length.
  base::Result<size_t> ReadChunk(std::string_view id, RawBuffer& buffer) const;
  // From its pack, looking again at the packs in place when the index is out of date; nothing
  // when no pack holds it.
  base::Result<std::optional<size_t>> ReadPacked(const RawID& id, RawBuffer& buffer) const;
  // The blob at that place, read through the pack's kept descriptor.
  base::Result<void> ReadPackedAt(const PackIndex::Location& at, RawBuffer& buffer) const;
  // Found present among the packs: the packs of the ids at these places in `ids` get a new
  // time; those whose pack is gone, found again or else not, are marked missing.
  void TouchPacked(const std::vector<std::string>& ids, const std::vector<size_t>& places,
                   std::vector<bool>& missing) const;
  base::Result<void> TakeOutPacked(std::string_view id, std::string_view copy_digest);
  // Writes a pack of the chunks of `entries` read from the pack `name`; the new pack's name and
  // file size.
  base::Result<std::pair<std::string, uint64_t>> Repack(const std::string& name,
                                                        const std::vector<PackEntry>& entries)
      const;
  void PrunePacks(const base::Context& ctx, const std::unordered_set<std::string>& keep,
                  std::optional<base::Time> live_since, Pruned& out) const;
  base::Clock& Clock() const { return config_.clock ? *config_.clock : base::RealClock(); }

  DirStoreConfig config_;
  std::shared_ptr<Folder> folder_;    // shared by copies of the store; outlives the flusher
  std::shared_ptr<Flusher> flusher_;  // with flush_behind; shared by copies of the store
  std::shared_ptr<PackIndex> packs_;  // shared by copies of the store
  std::shared_ptr<PackWriter> pack_writer_;  // with flush_behind and pack_below
};

// A missing file's error as ErrNotFound; any other error as it is.
base::Error NotFound(const base::Error& err);

}  // namespace tarn::backup
