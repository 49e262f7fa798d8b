// Lists the folders a walk is about to enter, on tasks of their own, in the walk's order and a
// bounded number of folders ahead of it: a tree whose folders are not in the system's cache
// is otherwise listed one wait for the disk after another, each behind whatever other work
// the disk serves, while a disk serves many requests at once. What the tasks list lands in the
// system's cache for the walk's own listing; they keep nothing of it but the folders below.
//
// The walk starts the tasks when one of its listings had to read the disk, and gives them the
// folders it enters next, in its order; the tasks then walk those folders' trees as the walk
// will, each folder's subfolders in name order before the folders after it, and stop again
// once a run of their listings found everything in the cache.
//
// Started from the walk's thread, whose file identity the tasks take on; Entered and Running
// come from that thread alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/backup/files.h"
#include "internal/base/task.h"

namespace tarn::backup {

class FoldersAhead {
 public:
  // Whether the walk enters a folder met below one it entered (not one it leaves out).
  using Enters = std::function<bool(const std::string& path)>;

  // Starts the tasks, listing nothing until Start; without tasks to spare nothing is listed
  // ahead.
  explicit FoldersAhead(Enters enters);
  // Drops what was not listed yet and waits for the tasks.
  ~FoldersAhead();
  FoldersAhead(const FoldersAhead&) = delete;
  FoldersAhead& operator=(const FoldersAhead&) = delete;

  // Adds to `out` the subfolders of a folder's listing, in walk order from entry `from`, that
  // the walk enters, while `out` holds fewer than kAhead: no more are listed ahead at once.
  static void AddEntered(const std::string& folder, const std::vector<DirEntry>& sorted,
                         size_t from, const Enters& enters, std::vector<std::string>& out);

  // The folders the walk enters next, in its order, are listed ahead from here (with what
  // they hold), unless the tasks list ahead already.
  void Start(std::vector<std::string> next);
  // Whether the tasks list ahead: started and not stopped for finding everything cached.
  bool Running() const;
  // The walk listed one more folder: the tasks may go one further.
  void Entered();

  // The most folders listed ahead of the walk, and the listings in a row that found
  // everything in the cache after which the tasks stop.
  static constexpr size_t kAhead = 1024;
  static constexpr size_t kCachedRun = 64;

 private:
  void Run();
  // Takes in what a listing found; under the lock.
  void Listed(bool read_disk, std::vector<std::string> below);
  // Lists the folder; the subfolders the walk enters, in name order and no more than kAhead,
  // and whether the listing read the disk.
  std::vector<std::string> List(const std::string& path, bool& read_disk) const;

  const Enters enters_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::deque<std::string> next_;  // what the walk lists next, in its order
  size_t listed_ = 0;             // by the tasks since the last Start
  size_t entered_ = 0;            // by the walk since the last Start
  size_t cached_run_ = 0;         // listings since the last that read the disk
  size_t busy_ = 0;               // tasks listing a folder now
  bool running_ = false;
  bool closing_ = false;
  std::vector<base::Task> tasks_;  // last: started once the rest is made
};

}  // namespace tarn::backup
