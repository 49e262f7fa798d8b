// Gathers small chunks into packs behind their writers: a chunk is held in the open pack as
// soon as it is added, and a pack is sealed (its data flushed, then put in place, then added
// to the index) once it is full, at Drain, when the writer goes, and where asked once no chunk
// came for a while (a store service whose caller stopped). A full pack is sealed by a task of
// its own while the writers go on filling the next: on a disk busy with other work a flush
// can take seconds, which the writers would otherwise wait out pack after pack. A pack is so the unit of
// durability: one flush of its own file per few thousand chunks, which a disk busy with other
// work serves far sooner than a flush of the whole file system. Until its pack is in place a
// chunk is not stored; a crash leaves only the pack's temporary file.
//
// All calls may come from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/backup/pack_file.h"
#include "internal/backup/pack_index.h"
#include "internal/base/task.h"
#include "internal/base/time.h"

namespace tarn::backup {

class PackWriter {
 public:
  PackWriter(std::shared_ptr<PackIndex> index, std::optional<base::Duration> idle = std::nullopt);
  // Seals what is still open.
  ~PackWriter();
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  // Holds the blob in the open pack, which is made in `dir` when there is none; seals the pack
  // once it is full. A chunk held already stays as it is.
  base::Result<void> Add(const std::string& dir, const RawID& id, base::ByteView blob);
  // Whether the chunk is held in a pack not yet in place.
  bool Holds(const RawID& id);
  // Whether the temporary file (its name in the packs' folder) is a pack being written.
  bool HoldsFile(std::string_view name);
  // Puts the chunk's pack in place if it is being written, and waits until it is (or failed).
  void Settle(const RawID& id);
  // Waits until every pack holding chunks is durable and in place; the first failure since
  // the last Drain, if any (it belongs to the writer that drains next: a run's commit).
  base::Result<void> Drain();

 private:
  struct Sealing;
  // Takes the open pack away to be sealed; nothing when none is open. Needs mu_.
  std::shared_ptr<Sealing> TakeOpen();
  void Seal(std::shared_ptr<Sealing> pack);
  // Has the sealer seal a full pack, waiting while kQueuedPacks wait for it already; seals it
  // here where no sealer can be started.
  void SealBehind(std::shared_ptr<Sealing> pack);
  void SealQueued();
  void Release(const Sealing& pack);
  void SettleWhenIdle(base::Duration idle);

  std::shared_ptr<PackIndex> index_;
  base::Task idle_task_;
  base::Task sealer_;  // started with the first full pack
  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::optional<PackBuilder> open_;
  std::vector<std::shared_ptr<Sealing>> sealing_;  // taken to be sealed, queued ones among them
  std::deque<std::shared_ptr<Sealing>> queued_;     // full, for the sealer
  struct IDHash {
    size_t operator()(const RawID& id) const;
  };
  std::unordered_set<RawID, IDHash> held_;  // in the open pack and those being sealed
  uint64_t added_ = 0;
  bool closing_ = false;
  std::optional<base::Error> first_err_;
};

}  // namespace tarn::backup
