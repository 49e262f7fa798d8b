// The previous snapshot's files by path key, for a run that compares its files with them. It
// keeps of each file only what the comparison asks (key, size, modification time, chunk ids,
// look), packed: each key as its folder, kept once for all the files in it, and its name; one
// array of names, one of chunk ids, a fixed-size record a file and an open-addressing table of
// record positions. Once built it needs nothing of the manifest, so a run can let the parent's
// entries go: for millions of small files the index is a fraction of them.
//
// Read-only once built, and then safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/backup/snapshot.h"

namespace tarn::backup {

class ParentFiles {
 public:
  // What the index keeps of one file. Its key is folder + name: the folder ends at the key's
  // last separator, which it keeps.
  struct File {
    std::string_view folder;
    std::string_view name;
    int64_t size = 0;
    int64_t mod_time = 0;
    std::span<const Digest> chunks;
    uint8_t look = kLookUnjudged;

    std::string Key() const;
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
  // The chunk ids of every file, in no order, repeats and all (with those of an entry that a
  // later one of its key replaced).
  std::span<const Digest> Chunks() const { return chunks_; }

 private:
  struct Record {
    uint64_t name_at = 0;    // in names_
    uint64_t chunks_at = 0;  // in chunks_
    int64_t size = 0;
    int64_t mod_time = 0;
    uint32_t folder = 0;  // in folders_
    uint32_t name_size = 0;
    uint32_t chunk_count = 0;
    uint8_t look = kLookUnjudged;
  };
  // Lookups by a folder's view, without a string made for each.
  struct FolderHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using FolderIDs = std::unordered_map<std::string, uint32_t, FolderHash, std::equal_to<>>;

  uint32_t Find(std::string_view key) const;
  std::string_view NameOf(const Record& r) const { return {names_.data() + r.name_at, r.name_size}; }
  // The table's slot of the file: its own, or the empty one where it would go.
  size_t Slot(uint32_t folder, std::string_view name) const;

  FolderIDs folder_ids_;
  std::vector<const std::string*> folders_;  // by id, into folder_ids_, whose nodes stay put
  std::string names_;
  std::vector<Digest> chunks_;
  std::vector<Record> records_;
  std::vector<uint32_t> table_;  // a power of two of slots, kNone where empty
};

}  // namespace tarn::backup
