// Checking a store: every snapshot's summary and manifest are opened with the key and every
// chunk they name is looked for; with read_data every such chunk is fetched, opened and
// matched against its name too. A damaged chunk is named with the snapshots that use it and,
// with repair, taken out of a store that allows it (a folder store, another node's store
// service), so that the next backup of that content stores it afresh instead of reusing the
// damaged copy.
//
// Check runs on its caller's thread, which calls the progress sink.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/backup/cipher.h"
#include "internal/backup/progress.h"
#include "internal/backup/store.h"
#include "internal/base/context.h"

namespace tarn::backup {

struct CheckProblem {
  std::string what;                    // the snapshot or chunk
  std::string reason;
  std::vector<std::string> snapshots;  // for a chunk: the snapshots that name it
};

struct CheckReport {
  int64_t snapshots = 0;  // snapshots opened whole
  int64_t chunks = 0;     // distinct chunks they name
  int64_t read = 0;       // chunks fetched and opened (read_data)
  std::vector<CheckProblem> problems;
  int64_t removed = 0;  // damaged chunks the repair took out of the store
};

struct CheckOptions {
  bool read_data = false;
  // Takes damaged chunks out of a store that allows it (RepairingStore); else they stay.
  bool repair = false;
  ProgressFn on_progress;  // may be empty
};

// The report, or the error that kept the store from being listed (or the context's end).
base::Result<CheckReport> Check(const base::Context& ctx, Store& store, const Cipher& cipher,
                                const CheckOptions& options);

}  // namespace tarn::backup
