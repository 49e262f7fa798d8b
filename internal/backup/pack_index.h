// Where each packed chunk of a folder store lies: built from the indexes of the packs in place
// and kept in memory, compact (44 bytes a chunk, in one sorted array), since a store may hold
// millions of chunks. Other processes (a store service, a prune run elsewhere) add and replace
// packs, so the index is refreshed from the folder when an id is not found or a pack it names
// is gone; packs this process puts in place are added as they come.
//
// All calls may come from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/backup/pack_file.h"
#include "internal/backup/realloc_array.h"
#include "internal/base/log.h"
#include "internal/base/time.h"

namespace tarn::backup {

class PackIndex {
 public:
  struct Location {
    uint32_t pack = 0;  // the pack's number here; PackName tells its file
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  struct Totals {
    int64_t chunks = 0;
    int64_t bytes = 0;  // of the pack files
  };

  explicit PackIndex(base::LogFn log = {}) : log_(std::move(log)) {}

  std::optional<Location> Find(const RawID& id) const;
  // The file name of the pack numbered so; empty once it is gone.
  std::string PackName(uint32_t pack) const;
  // The pack numbered so, open for reading (from `dir`, on first use): a restore reads
  // thousands of chunks from each pack, which then costs one open, not one a chunk. A pack
  // is never changed in place, so a descriptor kept past its removal still reads what the
  // index said; the index lets it go when it forgets the pack. At most kOpenPacks stay open.
  base::Result<std::shared_ptr<const base::UniqueFd>> Reader(uint32_t pack,
                                                             const std::string& dir) const;

  // Reads the packs of `dir` this index does not know and forgets those that are gone. Without
  // `force`, a folder unchanged since it was last read (by its modification time, trusted only
  // once it is old enough that a change within the file system's clock's step would show) is
  // not read again.
  base::Result<void> Refresh(const std::string& dir, bool force);
  // A pack this process put in place, with its entries and size.
  void Add(const std::string& name, const std::vector<PackEntry>& entries, uint64_t size);
  // A pack this process removed.
  void Drop(const std::string& name);
  Totals Count() const;

 private:
  struct Slot {
    RawID id;
    uint32_t pack;
    uint32_t offset;
    uint32_t length;
  };
  static_assert(sizeof(Slot) == 44, "a chunk's place in the index stays compact");
  struct Pack {
    std::string name;  // empty once gone
    uint64_t size = 0;
    std::shared_ptr<const base::UniqueFd> reader;  // once read from, while open
  };
  static constexpr size_t kOpenPacks = 64;
  struct Seen {
    uint64_t inode = 0;
    base::Time mod_time{};
    base::Time listed_at{};
  };

  void AddLocked(const std::string& name, const std::vector<PackEntry>& entries, uint64_t size);
  void DropLocked(const std::vector<uint32_t>& packs);

  base::LogFn log_;
  std::mutex refresh_mu_;                 // one reading of the folder at a time
  std::optional<Seen> seen_;              // guarded by refresh_mu_
  std::unordered_set<std::string> bad_;   // damaged packs, reported once; by refresh_mu_
  mutable std::shared_mutex mu_;          // guards what follows
  ReallocArray<Slot> slots_;              // sorted by id
  mutable std::vector<Pack> packs_;       // by number; readers open lazily
  mutable size_t open_readers_ = 0;
};

}  // namespace tarn::backup
