// The chunk supply of a restore: fetches, opens and checks the chunks ahead of the writer, on
// tasks of its own, so that the restore's thread only writes. Chunks come out in the order of
// their ids, each checked against its name; at most a small window of them waits in memory.
// A check that cannot be completed (a chunk that cannot be fetched or opened) is a failure.
//
// One thread (the restore's) calls Next; the fetching tasks are the fetcher's own and have
// ended when it is destroyed.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/backup/cipher.h"
#include "internal/backup/store.h"
#include "internal/base/context.h"
#include "internal/base/task.h"

namespace tarn::backup {

class ChunkFetcher {
 public:
  ChunkFetcher(const base::Context& ctx, Store& store, const Cipher& cipher,
               std::vector<std::string> ids, int workers);
  ~ChunkFetcher();
  ChunkFetcher(const ChunkFetcher&) = delete;
  ChunkFetcher& operator=(const ChunkFetcher&) = delete;

  // The plain bytes of the next chunk, or why they cannot be had: "fetch chunk: ..." for the
  // store's error, the cipher's error, or "chunk content does not match its name".
  base::Result<base::Bytes> Next();

 private:
  void Work();
  base::Result<base::Bytes> Fetch(const std::string& id);

  const base::Context& ctx_;
  Store& store_;
  const Cipher& cipher_;
  const std::vector<std::string> ids_;
  const size_t window_;
  std::vector<base::Task> workers_;
  uint64_t wake_hook_ = 0;

  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  size_t next_fetch_ = 0;  // the next id a task takes
  size_t next_out_ = 0;    // the next id Next gives
  std::map<size_t, base::Result<base::Bytes>> ready_;
  bool stopping_ = false;
};

}  // namespace tarn::backup
