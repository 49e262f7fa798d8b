// The snapshot a backup builds on. A run reads its entries twice, in the manifest's order:
// before the walk for an index of its files and of the chunks the store must still hold, and
// after the copy for the chunk lists of the files it found unchanged. One read from its store
// is fetched and decoded again at each reading rather than held for the run: its entries would
// cost as much as the run's own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/backup/cipher.h"
#include "internal/backup/snapshot.h"
#include "internal/backup/store.h"
#include "internal/base/context.h"

namespace tarn::backup {

class ParentSnapshot {
 public:
  using EntryFn = std::function<base::Result<void>(const Entry&)>;
  virtual ~ParentSnapshot() = default;

  // Calls `fn` with each entry, in the same order at every reading, and gives the summary;
  // stops at fn's first error and fails with it.
  virtual base::Result<Snapshot> Read(const base::Context& ctx, const EntryFn& fn) = 0;
  // The size of its sealed manifest, once read; 0 where not known. The run's own will be near.
  virtual size_t SealedSize() const { return 0; }
};

// One held in memory, as a service that keeps its device's last manifest has it.
std::shared_ptr<ParentSnapshot> ParentInMemory(std::shared_ptr<const Manifest> manifest);
// The snapshot `name` of `store`, fetched and opened at every reading; the store and the key
// must outlive it.
std::shared_ptr<ParentSnapshot> ParentInStore(Store& store, const Cipher& cipher,
                                              std::string name);

}  // namespace tarn::backup
