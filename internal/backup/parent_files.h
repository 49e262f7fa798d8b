// The previous snapshot's files by path key, for a run that compares its files with them. It
// keeps of each file only what the comparison asks (key, size, modification time, look, where
// the file stands among the snapshot's entries and whether the store lost one of its chunks),
// packed: each key as its folder, kept once for all the files in it, and its name; one array of
// names, a fixed-size record a file and an open-addressing table of record positions. The chunk
// ids are not kept: the run reads them from the snapshot again for the files it found
// unchanged, once it has let this index go. For millions of small files the index is a
// fraction of the manifest's entries.
//
// Built by Add and Seal on one thread; read-only once sealed, and then safe from any thread.
#pragma once

#include <cstdint>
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
    uint8_t look = kLookUnjudged;
    uint32_t entry = 0;  // the position in the snapshot's entries of the entry it was made of
    bool lost = false;   // the store no longer holds one of its chunks

    std::string Key() const;
  };

  ParentFiles() = default;
  // The file entries of `entries` (folders are left out), sealed; of two with one key, the later.
  explicit ParentFiles(const std::vector<Entry>& entries);
  ParentFiles(ParentFiles&&) = default;
  ParentFiles& operator=(ParentFiles&&) = default;

  // The snapshot's entry at position `entry`, in the order of its manifest; folders are left
  // out. A file whose name or place the records cannot hold is left out too: it is read again.
  void Add(const Entry& e, uint32_t entry);
  // Indexes what was added; of two files with one key, the later.
  void Seal();
  // Marks the file made of the entry at position `entry`, whose path is `path`, as having lost a
  // chunk; nothing when a later entry of its key took its place.
  void MarkLost(std::string_view path, uint32_t entry);

  // The position of the file whose key is PathKey(path), or kNone; a path rooted at '/'
  // without trailing separators is its own key and is looked up as it is.
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t FindPath(std::string_view path) const;
  // Positions run from 0 to Positions() - 1, one a distinct key.
  size_t Positions() const { return records_.size(); }
  File At(uint32_t pos) const;

 private:
  // 32 bytes: a million files cost 32 MB here.
  struct Record {
    uint32_t name_at = 0;  // in names_
    uint32_t folder = 0;   // in folders_
    int64_t size = 0;
    int64_t mod_time = 0;
    uint32_t entry = 0;
    uint16_t name_size = 0;
    uint8_t look = kLookUnjudged;
    bool lost = false;
  };
  static_assert(sizeof(Record) == 32);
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
  std::vector<Record> records_;
  std::vector<uint32_t> table_;  // a power of two of slots, kNone where empty
};

}  // namespace tarn::backup
