// The previous snapshot's file entries by path key, for a run that compares its files with
// them. A key is kept apart only when it differs from the entry's own path (a Windows path,
// a trailing separator): an index of millions of files holds no second copy of their paths.
//
// Read-only once built, and then safe from any thread; the entries it is built from must
// outlive it and stay where they are.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/backup/snapshot.h"

namespace tarn::backup {

class ParentFiles {
 public:
  using Map = std::unordered_map<std::string_view, const Entry*>;

  ParentFiles() = default;
  // The file entries of `entries` (folders are left out); of two with one key, the later.
  explicit ParentFiles(const std::vector<Entry>& entries);
  ParentFiles(const ParentFiles&) = delete;
  ParentFiles& operator=(const ParentFiles&) = delete;

  // The entry of the path key, or null.
  const Entry* Find(std::string_view key) const;
  // The position of one of its entries among those it was built from, and their number: for
  // a mark per entry in place of a set of them.
  size_t PositionOf(const Entry* e) const { return static_cast<size_t>(e - first_); }
  size_t Positions() const { return positions_; }
  // Every key with its entry, in no order.
  Map::const_iterator begin() const { return by_key_.begin(); }
  Map::const_iterator end() const { return by_key_.end(); }

 private:
  const Entry* first_ = nullptr;
  size_t positions_ = 0;
  std::deque<std::string> own_keys_;  // a deque: adding one never moves those viewed
  Map by_key_;
};

}  // namespace tarn::backup
