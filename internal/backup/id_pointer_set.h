// A set of chunk ids kept as pointers to ids that live elsewhere and stay put (the uploader's
// slots): 8 bytes a slot, where a set of the ids themselves takes some 50 bytes a node, which
// for a first backup of a million small files is 35 MB more at its peak. An open-addressing
// table; chunk ids are keyed hashes, so their first bytes spread it evenly.
//
// Not safe to share between threads.
#pragma once

#include <cstddef>
#include <vector>

#include "internal/backup/hash.h"

namespace tarn::backup {

class IDPointerSet {
 public:
  // Adds `*id` unless an equal id is held already; whether it was added. `id` must outlive the
  // set, and its value stay as it is.
  bool Insert(const Digest* id);
  size_t size() const { return size_; }

 private:
  // The slot holding an id equal to `id`, or the empty one where it would go.
  size_t Slot(const std::vector<const Digest*>& slots, const Digest& id) const;
  void Grow();

  std::vector<const Digest*> slots_;  // a power of two of them, null where empty
  size_t size_ = 0;
};

}  // namespace tarn::backup
