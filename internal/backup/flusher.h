// Flushing behind a writer: files written under their temporary names are flushed to disk and
// put in place by tasks of the flusher's own, so that the writer goes on at once instead of
// waiting for the disk. Until Drain has returned, such a file may still be missing from its
// place; a crash before then leaves only its temporary file. Drain waits for every file
// handed over so far and reports the first failure.
//
// Add and Drain may be called from any thread; the tasks end when the flusher goes.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/backup/files.h"
#include "internal/base/task.h"

namespace tarn::backup {

class Flusher {
 public:
  Flusher();
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Hands the file over; waits while many files are waiting already.
  void Add(UnflushedFile file);
  // Waits until every file handed over is flushed and in place; the first failure, if any.
  base::Result<void> Drain();

 private:
  void Work();

  std::vector<base::Task> tasks_;
  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::deque<UnflushedFile> waiting_;
  size_t busy_ = 0;
  bool closing_ = false;
  std::optional<base::Error> first_err_;
};

}  // namespace tarn::backup
