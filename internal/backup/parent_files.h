// The previous snapshot's files by path key, for a run that compares its files with them. It
// keeps of each file only what the comparison asks (path, key, size, modification time, chunk
// ids, look), packed: one array of path bytes, one of chunk ids, a fixed-size record a file and
// an open-addressing table of record positions. Once built it needs nothing of the manifest, so
// a run can let the parent's entries go: for millions of small files the index is a fraction of
// them.
//
// Read-only once built, and then safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/snapshot.h"

namespace tarn::backup {

class ParentFiles {
 public:
  // What the index keeps of one file.
  struct File {
    std::string_view path;  // as the manifest records it
    int64_t size = 0;
    int64_t mod_time = 0;
    std::span<const Digest> chunks;
    uint8_t look = kLookUnjudged;
  };

  ParentFiles() = default;
  // The file entries of `entries` (folders are left out); of two with one key, the later.
  explicit ParentFiles(const std::vector<Entry>& entries);
  ParentFiles(ParentFiles&&) = default;
  ParentFiles& operator=(ParentFiles&&) = default;

  // The position of the file whose key is PathKey(path), or kNone; a path rooted at '/'
  // without trailing separators is its own key and is looked up as it is.
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t FindPath(std::string_view path) const;
  // Positions run from 0 to Positions() - 1, one a distinct key.
  size_t Positions() const { return records_.size(); }
  File At(uint32_t pos) const;

 private:
  struct Record {
    uint64_t key_at = 0;     // in bytes_; the path follows the key there when it differs
    uint64_t chunks_at = 0;  // in chunks_
    int64_t size = 0;
    int64_t mod_time = 0;
    uint32_t key_size = 0;
    uint32_t path_size = 0;  // 0: the path is the key
    uint32_t chunk_count = 0;
    uint8_t look = kLookUnjudged;
  };

  uint32_t Find(std::string_view key) const;
  std::string_view KeyOf(const Record& r) const { return {bytes_.data() + r.key_at, r.key_size}; }
  // The table's slot of the key: its own, or the empty one where it would go.
  size_t Slot(std::string_view key) const;

  std::string bytes_;
  std::vector<Digest> chunks_;
  std::vector<Record> records_;
  std::vector<uint32_t> table_;  // a power of two of slots, kNone where empty
};

}  // namespace tarn::backup
