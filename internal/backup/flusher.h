// Flushing behind a writer, in batches: files written under their temporary names are closed
// at once and left to the system's cache; a batch of them is made durable with one flush of
// their file system, and only then put in place. So a name in place always holds whole data,
// however a crash falls, while a run of many small files costs a handful of flushes instead of
// one per file. A batch is settled once it holds enough files (by the writer whose file filled
// it), at Drain, when the flusher goes, and where asked when no file came for a while (a store
// service whose caller stopped). Until then such a file is missing from its place; a crash
// leaves only its temporary file.
//
// Add and Drain may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/backup/files.h"
#include "internal/base/task.h"
#include "internal/base/time.h"

namespace tarn::backup {

class Flusher {
 public:
  // `root` lies on the file system that the files are written to. With `idle`, a task of the
  // flusher's own settles what waits once no file came for that long.
  explicit Flusher(std::string root, std::optional<base::Duration> idle = std::nullopt);
  // Settles what is still waiting.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Hands the file over (closing it); settles the batch when it is full.
  void Add(UnflushedFile file);
  // Whether the temporary file is one handed over and not yet settled: a clean-up leaves it.
  bool Holds(const std::string& tmp);
  // Waits until every file handed over is durable and in place; the first failure since the
  // last Drain, if any. A failure belongs to the writer that drains next (a run's commit): the
  // one after it starts clean.
  base::Result<void> Drain();

 private:
  void Settle(std::vector<UnflushedFile> batch);
  void SettleWhenIdle(base::Duration idle);

  const std::string root_;
  base::Task idle_task_;
  std::mutex mu_;  // guards everything below
  std::condition_variable settled_;
  std::vector<UnflushedFile> waiting_;
  std::unordered_set<std::string> held_;  // temporary names of the files waiting or settling
  size_t settling_ = 0;  // batches being settled
  uint64_t added_ = 0;    // files handed over so far
  bool closing_ = false;
  std::condition_variable changed_;
  std::optional<base::Error> first_err_;
};

}  // namespace tarn::backup
