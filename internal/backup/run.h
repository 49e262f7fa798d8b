// A backup run: one snapshot of the chosen folders. The run walks them, cuts every new or
// changed file into content-defined chunks, stores each chunk the store lacks (sealed under the
// backup key), reuses the chunk lists of files unchanged since the previous snapshot (after
// checking that the store still holds those chunks), lets the ransomware detector judge the
// changes, and finally writes the snapshot's sealed summary and manifest. It sees a folder
// store and another node's store alike, through Store.
//
// Run blocks its caller's thread, calls the progress sink there, and starts upload tasks of its
// own that have ended when it returns. Of the options it changes only its own copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/backup/cipher.h"
#include "internal/backup/parent_snapshot.h"
#include "internal/backup/progress.h"
#include "internal/backup/snapshot.h"
#include "internal/backup/store.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace tarn::backup {

// The sentence of an alert carried over from a parent whose alert nobody acknowledged.
inline constexpr std::string_view kInheritedAlertReason =
    "This backup follows one whose changes looked like ransomware, and nobody has said those "
    "changes were theirs.";

struct Options {
  Store* store = nullptr;
  const Cipher* cipher = nullptr;
  std::vector<std::string> roots;      // folders or single files, in the user's order
  std::vector<std::string> exclude;    // name patterns beyond the defaults
  std::vector<std::string> skip_dirs;  // folders never entered
  // The device's previous snapshot, if any: the files unchanged since are not read again.
  std::shared_ptr<ParentSnapshot> parent;
  // Told when the parent does not open (the run then reads every file); may be empty.
  std::function<void(const base::Error&)> on_parent_unread;
  std::string device;
  uint32_t device_id = 0;
  ProgressFn on_progress;            // may be empty
  int workers = 0;                   // upload workers; 0 or less: 4
  std::vector<std::string> acked;    // alert `first` values the user acknowledged
  std::vector<std::string> threats;  // antivirus sentences since the parent; become reasons
  base::Clock* clock = nullptr;      // start, duration and progress pacing; none: the machine's
};

// The new snapshot's manifest (its summary included), or the run's error. Nothing of the
// snapshot is written before its refs and its commit; a failed run leaves at most chunks and
// an uncommitted refs file, which the store's pruning removes.
base::Result<Manifest> Run(const base::Context& ctx, Options options);

}  // namespace tarn::backup
