// Who may have what of a snapshot: an account restoring or browsing on its own behalf gets
// only what it could read where the snapshot was made, judged by the recorded owner, group and
// permission bits of each entry, of every folder of the snapshot above it and of the folders
// above the backed-up folder that holds it. What cannot be judged (an entry without recorded
// bits, a snapshot that did not record what lies above its folders) is not given.
//
// A ReadAccess only reads its manifest, which must outlive it; safe from any thread once made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/backup/snapshot.h"

namespace tarn::backup {

// An account that restores or browses on its own behalf.
struct Reader {
  std::optional<uint32_t> user;  // none: no file there was its own (another device's snapshot)
  std::vector<uint32_t> groups;  // its groups there
};

// The reason a restore gives for an entry its reader could not have read.
inline constexpr std::string_view kNotYours =
    "not restored for this account: it could not read this where the backup was made";

class ReadAccess {
 public:
  // Uses the manifest's own lookup tables when it is indexed, else tables of its own.
  ReadAccess(const Manifest& manifest, Reader reader);

  // Whether the reader could have read the entry: a file it could read, a folder it could
  // list, each in folders of the snapshot it could list, below folders it could pass through,
  // up to "/".
  bool Readable(const Entry& e) const;

 private:
  const Entry* Folder(std::string_view path) const;
  bool Allows(const Entry& e, uint32_t want) const;

  const Manifest& manifest_;
  const Reader reader_;
  std::unordered_map<std::string, const Entry*> folders_;  // by path key, when not indexed
  std::unordered_map<std::string, const Above*> above_;    // by the key of the root
  std::unordered_set<std::string> roots_;                  // the keys of the roots
};

}  // namespace tarn::backup
