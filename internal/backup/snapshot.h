// Snapshots: one backup run's record of a device's chosen folders, stored as two sealed blobs
// under the snapshot's name. The summary (Snapshot) is small enough to list every snapshot of
// a device; the manifest (Manifest) repeats it and lists every folder and file with the ids of
// its chunks.
//
// Opened records belong to the thread that opened them. A Manifest shared between threads is
// indexed once (index) before it is shared; afterwards Children and Select only read it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/backup/chunk_list.h"
#include "internal/backup/cipher.h"
#include "internal/backup/records.h"
#include "internal/backup/zoned_time.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace tarn::backup {

// The look of a file's first 64 KiB (Entry::Look).
inline constexpr uint8_t kLookUnjudged = 0;  // under 1024 bytes
inline constexpr uint8_t kLookPlain = 1;
inline constexpr uint8_t kLookScrambled = 2;

// The snapshot summary.
struct Snapshot {
  std::string name;
  ZonedTime time;  // the run's start, in the device's local time
  std::string device;
  uint32_t device_id = 0;
  std::vector<std::string> roots;  // cleaned full paths
  int64_t files = 0;
  int64_t dirs = 0;
  int64_t bytes = 0;
  int64_t skipped = 0;
  int64_t new_bytes = 0;  // plain bytes of the chunks this run sent
  base::Duration duration{0};
  bool checked = false;  // examined by the ransomware detector
  std::optional<backup::Alert> alert;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    using base::json::kOmitEmpty;
    v("name", self.name);
    v("time", self.time);
    v("device", self.device);
    v("device_id", self.device_id);
    v("roots", self.roots);
    v("files", self.files);
    v("dirs", self.dirs);
    v("bytes", self.bytes);
    v("skipped", self.skipped);
    v("new_bytes", self.new_bytes);
    v("duration", self.duration);
    v("checked", self.checked, kOmitEmpty);
    v("alert", self.alert, kOmitEmpty);
  }
};

// One folder or file of a manifest. One-letter JSON keys keep millions of them small. A run
// holds millions in memory, so the fields are ordered to leave no padding between them;
// the JSON keys keep their own order (JsonFields).
struct Entry {
  std::string path;  // as found on the device; on this system as RecordPath gives it
  int64_t size = 0;
  int64_t mod_time = 0;  // Unix nanoseconds
  uint64_t link = 0;     // files that were one file with several names share a number; 0: alone
  ChunkList chunks;      // in file order
  uint32_t mode = 0;     // type and permission bits (FileInfo::mode); 0 in older records
  uint32_t user = 0;     // the owner, where mode is kept
  uint32_t group = 0;
  bool dir = false;
  uint8_t look = kLookUnjudged;

  bool operator==(const Entry&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    using base::json::kOmitEmpty;
    v("p", self.path);
    v("d", self.dir, kOmitEmpty);
    v("s", self.size, kOmitEmpty);
    v("m", self.mod_time, kOmitEmpty);
    v("c", self.chunks, kOmitEmpty);
    v("x", self.look, kOmitEmpty);
    v("o", self.mode, kOmitEmpty);
    v("u", self.user, kOmitEmpty);
    v("g", self.group, kOmitEmpty);
    v("l", self.link, kOmitEmpty);
  }
};
static_assert(sizeof(Entry) == 112, "a field added or moved pads every entry of a run");

// The folders above one backed-up folder as the backup found them: those its path passes
// through from "/" down, and those above the place it really lies in when a link leads there.
// Each has only its path and its bits and owner (mode 0: they could not be read). Whoever could
// not pass through all of them could read nothing of that folder.
struct Above {
  std::string root;            // the backed-up folder, as the manifest's roots record it
  std::vector<Entry> folders;  // from "/" down

  bool operator==(const Above&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("root", self.root);
    v("folders", self.folders);
  }
};

// The full record: the summary's members, then every entry (folders before what they hold),
// the unreadable files and what lies above each backed-up folder (none in older records).
struct Manifest : Snapshot {
  std::vector<Entry> entries;
  std::vector<Skip> skips;
  std::vector<Above> above;

  // Builds the lookup tables by path and by parent once; later calls do nothing.
  void Index();
  // Copies of the entries directly inside the folder, folders first, then by lower-cased
  // name; the empty folder gives the roots' own entries.
  std::vector<Entry> Children(std::string_view folder);
  // With no paths every entry; otherwise the entries that lie under at least one of the
  // paths, in manifest order, each once. The pointers are into this manifest.
  std::vector<const Entry*> Select(const std::vector<std::string>& paths) const;
  // Whether Index has run; after it, the entry of a path (null when there is none).
  bool Indexed() const { return indexed_; }
  const Entry* Find(std::string_view path) const;

 private:
  bool indexed_ = false;
  std::unordered_map<std::string, size_t> by_path_;
  std::unordered_map<std::string, std::vector<size_t>> children_;
};

// The name of a run that started at `start`: Unix nanoseconds, a hyphen, 8 random hex digits.
std::string NewSnapshotName(base::Time start);

base::Result<base::Bytes> SealMeta(const Cipher& cipher, const Snapshot& snapshot);
// Fails with Open's errors, or "snapshot NAME: ..." when the summary's JSON does not read.
base::Result<Snapshot> OpenMeta(const Cipher& cipher, std::string_view name, base::ByteView blob);

// Sealed under the manifest's own name. `size_hint`, the sealed size expected (the parent's),
// is taken at once: a buffer that doubles as it grows holds its old and its new bytes at once.
base::Result<base::Bytes> SealManifest(const Cipher& cipher, const Manifest& manifest,
                                       size_t size_hint = 0);
// Decodes as it reads: no whole JSON document of the manifest is built in memory.
base::Result<Manifest> OpenManifest(const Cipher& cipher, std::string_view name,
                                    base::ByteView blob);
// Takes each entry of a manifest in turn; an error stops the reading with it.
using EntrySink = std::function<base::Result<void>(Entry&&)>;
// The same, opening `blob` where it stands, with each entry given to `sink` as it is decoded
// and none kept: the manifest returned has no entries.
base::Result<Manifest> OpenManifestEntries(const Cipher& cipher, std::string_view name,
                                           base::Bytes blob, const EntrySink& sink);

}  // namespace tarn::backup
