// Restore: writes chosen files and folders of one snapshot back to disk, in place or below a
// destination folder. Every chunk is fetched, opened with the backup key and checked against
// its name before it is written; every file is written beside its target under the name
// target + ".tnxrestore" (shortened, with a random part, where that would pass the 255-byte
// limit of a name; created exclusively) and renamed into place only when whole, so a failed
// or cancelled file leaves its target untouched. A check that cannot be completed counts as
// failed. With a staging function the files land in holding places instead and are put in
// place later by Commit (leaving out what the caller flagged) or thrown away by Discard.
//
// Everything is written beneath one folder (DestMapper): a symbolic link below it fails that
// path, and nothing is written through it. Files and folders get their recorded permission
// bits (records without them: 0644 and 0755); a folder the restore makes stays private to the
// restorer until its files are in. In place they also get their recorded owner where the
// system allows it (the administrator); elsewhere they belong to whoever restores.
//
// Restore runs on its caller's thread, which calls the progress sink, and writes its files on
// tasks of its own (each file whole by one task) that have ended when it returns; Commit and
// Discard run on their caller's thread. A RestoreResult belongs to its caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/cipher.h"
#include "internal/backup/dest_map.h"
#include "internal/backup/files.h"
#include "internal/backup/progress.h"
#include "internal/backup/read_access.h"
#include "internal/backup/records.h"
#include "internal/backup/snapshot.h"
#include "internal/backup/store.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace tarn::backup {

// The reason Commit gives for a held file that vanished while the antivirus checked it.
inline constexpr std::string_view kRemovedWhileChecked =
    "removed by the antivirus while it was checked";

// A restored file waiting in a holding place.
struct Staged {
  std::string path;   // its path in the snapshot
  std::string held;   // where it was written
  std::string final;  // where it belongs
  int64_t size = 0;   // its size by the manifest
  std::string beneath;  // the folder that `final` is resolved beneath
  std::optional<uint32_t> owner;  // in place, the recorded owner of `beneath` (Mapped)

  bool operator==(const Staged&) const = default;
};

// A folder of the snapshot that a restore makes, with the attributes it gets once filled.
struct RestoreFolder {
  Mapped at;
  Attrs attrs;
};

class RestoreResult {
 public:
  int64_t files = 0;  // files written (after Commit: put in place)
  int64_t bytes = 0;  // their size by the manifest
  std::vector<Skip> errors;
  bool scanned = false;    // checked by the antivirus first (set by the caller)
  std::vector<Skip> held;  // files held back, with the reason

  // The files waiting in holding places.
  const std::vector<Staged>& StagedFiles() const { return staged_; }
  // Puts the staged files in place, except those whose held path `flagged` names (with the
  // reason), which are removed and listed as held.
  void Commit(const std::map<std::string, std::string>& flagged);
  // Removes the staged files.
  void Discard();

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    using base::json::kOmitEmpty;
    v("files", self.files);
    v("bytes", self.bytes);
    v("errors", self.errors, kOmitEmpty);
    v("scanned", self.scanned, kOmitEmpty);
    v("held", self.held, kOmitEmpty);
  }

 private:
  friend class Restorer;
  std::vector<Staged> staged_;
  std::vector<RestoreFolder> dirs_;  // final folders to create at Commit
};

// Maps a final path to the path where the file is written for now.
using StageFn = std::function<std::string(const std::string& final_path)>;

struct RestoreOptions {
  Store* store = nullptr;
  const Cipher* cipher = nullptr;
  const Manifest* manifest = nullptr;
  std::vector<std::string> paths;  // snapshot paths of files or folders; none: everything
  std::string destination;         // a folder; empty: in place
  ProgressFn on_progress;          // may be empty
  StageFn stage;                   // may be empty
  base::Clock* clock = nullptr;    // progress pacing; none: the machine's
  int workers = 0;                 // files restored side by side; 0 or less: 4
  // An account restoring on its own behalf gets only what it could read (ReadAccess); none:
  // the administrator, who may restore everything.
  std::optional<Reader> reader;
};

// The result so far comes with the error that ended the restore early (a cancellation).
struct Restored {
  RestoreResult result;
  std::optional<base::Error> err;
};

Restored Restore(const base::Context& ctx, const RestoreOptions& options);

// Moves a file into place, creating its folder; across volumes by copying (under a temporary
// name beside the target, with the source's permission bits and owner) and removing the source.
base::Result<void> MoveFile(const std::string& from, const Mapped& to);

}  // namespace tarn::backup
