// Asks the system for files a reader is about to read, on a task of its own: a tree of small
// files whose data is not in the cache (a first backup, as a rule) is otherwise read one wait
// for the disk after another, each behind whatever other work the disk serves, while a disk
// serves many requests at once. The reader bounds how far ahead it asks, and stops asking while
// the files asked for are found in the cache already; the data asked for lands in the system's
// cache, not in this process.
//
// All calls may come from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "internal/base/task.h"

namespace tarn::backup {

class ReadAhead {
 public:
  // Starts the task; without one to spare, nothing is asked ahead.
  ReadAhead();
  // Drops what was not asked yet and waits for the task.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Queues the file for its first `bytes` to be asked for.
  void Want(std::string path, uint64_t bytes);
  // Whether the last files taken from the queue, a few hundred, were all in the cache already:
  // asking ahead serves nothing for now.
  bool FindsCached() const { return cached_run_.load(std::memory_order_relaxed) >= kCachedRun; }
  // Counts afresh from here.
  void Resume() { cached_run_.store(0, std::memory_order_relaxed); }

 private:
  struct Wanted {
    std::string path;
    uint64_t bytes = 0;
  };
  void Run();

  static constexpr size_t kCachedRun = 256;
  std::atomic<size_t> cached_run_{0};  // files found in the cache since the last one that was not
  std::mutex mu_;  // guards everything below
  std::condition_variable wanted_;
  std::deque<Wanted> queue_;
  bool closing_ = false;
  base::Task task_;  // last: started once the rest is made
};

}  // namespace tarn::backup
