// The state on disk: the state file (a snapshot) and, beside it, a journal of the records
// changed since ("<state>.journal", one JSON line per record: its kind, key and value, a null
// value for a record that is gone). Changes are queued in the order they happened and written
// by a thread of the journal's own, several at a time, each batch flushed to disk; when the
// journal has grown past the snapshot, the thread folds everything into a new snapshot and
// empties the journal. The snapshot lists the records of a kind K as "K" + "s", after the
// members of the kind "meta".
//
// A failed write leaves the journal behind what was queued; the thread then writes a whole
// snapshot with the next batch, until one succeeds. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "tools/control/control_state.h"
#include "tools/control/journal_file.h"

namespace tarn::controlserver {

struct StateJournalOptions {
  std::string path;  // the state file
  // The journal is folded into the snapshot once it is larger than this and the snapshot.
  size_t fold_at = 1 << 20;
  base::LogFn log;
};

class StateJournal {
 public:
  // What the files hold: the snapshot, and the changes journaled since, in order. A last line
  // cut off by a crash is left out.
  struct Saved {
    std::optional<std::string> snapshot;
    std::vector<RecordChange> changes;
  };
  static base::Result<Saved> Load(const std::string& path, const base::LogFn& log);

  // Starts writing for a state whose every record is given; when the journal held changes,
  // they are first folded into the snapshot.
  static base::Result<std::unique_ptr<StateJournal>> Start(StateJournalOptions opts,
                                                           std::vector<RecordChange> records,
                                                           bool fold_now);
  // Writes what is still queued, then folds the journal into the state file.
  ~StateJournal();

  // Queues changes; the number to wait for with Flush.
  uint64_t Queue(std::vector<RecordChange> changes);
  // Waits until the changes up to seq are on disk; the failure when their write failed.
  base::Result<void> Flush(uint64_t seq);

  // The snapshot's text for these records.
  using Image = std::map<std::string, std::map<std::string, std::string>>;  // kind, key, JSON
  static std::string SnapshotText(const Image& image);

 private:
  StateJournal(StateJournalOptions opts, JournalFile file, Image image);
  void Run();
  // Writes one batch; false when it did not reach the disk.
  bool Write(const std::vector<RecordChange>& batch);
  base::Result<void> Fold();

  const StateJournalOptions opts_;
  JournalFile file_;  // the writer's thread only, as are image_ and snapshot_bytes_
  Image image_;
  size_t snapshot_bytes_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, std::vector<RecordChange>>> queue_;
  uint64_t queued_ = 0;                 // the last number handed out
  uint64_t attempted_ = 0;              // the last number the writer tried to write
  uint64_t durable_ = 0;                // every change up to here is on disk
  std::optional<base::Error> failure_;  // the last write's failure, while the writer is behind
  bool stopping_ = false;
  base::Task writer_;
};

}  // namespace tarn::controlserver
