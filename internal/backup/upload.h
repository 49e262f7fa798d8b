// The uploader of a backup run: the run's thread reads each changed file straight into the
// uploader's buffers and cuts it into chunks there; every chunk goes through a queue to the
// upload tasks, which name it, pass over a chunk this run has handled already, ask the store
// whether it holds the chunk and seal and store those it lacks. Large chunks go to as many
// tasks as workers (their work is the processor's); small ones to more tasks of their own,
// each of which takes the small chunks waiting together and asks the store about all of them
// at once, so that many small files cost few questions and the store's answers are awaited
// side by side. The first store failure is kept and ends
// the uploader's work: the remaining jobs are dropped and a reader waiting for room in the
// queue returns. The large buffers are reused, so a run allocates them once; a small chunk
// gets a buffer of its own size.
//
// One thread calls File, Err, Wait and Stop (the run's); the upload tasks are the uploader's
// own and have ended when Wait or Stop returns. The ids of a file are filled in by the
// workers and complete once Wait has returned. Sent may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/backup/chunk_list.h"
#include "internal/backup/chunker.h"
#include "internal/backup/cipher.h"
#include "internal/backup/hash.h"
#include "internal/backup/id_pointer_set.h"
#include "internal/backup/raw_buffer.h"
#include "internal/backup/store.h"
#include "internal/base/context.h"
#include "internal/base/task.h"

namespace tarn::backup {

// Where the chunk ids of a file read stand among the uploader's.
struct IdRange {
  size_t first = 0;
  size_t count = 0;
};

// What reading a file gave: where its chunk ids stand (complete after Uploader::Wait, see
// Uploader::IdsOf), the bytes read, its modification time when it was opened (Unix
// nanoseconds) and the look of its first chunk.
struct FileChunks {
  IdRange ids;
  int64_t size = 0;
  int64_t mod_time = 0;
  uint8_t look = 0;
  bool waited = false;  // its start was not in the system's cache: the read waited for the disk
};

// The look of a file judged from its first chunk.
uint8_t LookOf(base::ByteView first_chunk);

class Uploader {
 public:
  // Starts the upload tasks for `workers` workers under a context of the uploader's own,
  // derived from ctx.
  Uploader(const base::Context& ctx, Store& store, const Cipher& cipher, int workers);
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Reads the file and queues its chunks; on_chunk hears the length of every chunk in order.
  // Fails with the file's error or, when the uploader's work ended while a chunk waited for
  // room, with that end's error.
  base::Result<FileChunks> File(const std::string& path,
                                const std::function<void(size_t)>& on_chunk);
  // The first failure of a worker, if any.
  std::optional<base::Error> Err();
  // Lets the workers finish the queue, waits for them and returns the first failure, or the
  // context's error when it ended before every chunk was handled.
  base::Result<void> Wait();
  // Ends the work now: the queue is dropped and the workers are waited for.
  void Stop();
  // Plain bytes of the chunks stored so far.
  int64_t Sent() const { return sent_; }
  // The chunk ids of a file read, in file order; after Wait.
  ChunkList IdsOf(IdRange ids) const;
  // A few of the chunks this uploader stored, picked at random among all of them, to be
  // fetched back once the store has had them put in place (after the commit).
  std::vector<std::string> StoredSample();

 private:
  // Room for one sealed chunk: the chunk stands where its blob will hold it.
  using Buffer = RawBuffer;
  struct Job {
    Buffer buffer;
    size_t size = 0;
    Digest* slot = nullptr;  // where the chunk's id goes among the ids of the files read
    std::string id;          // the id in hex, once named
    bool large = false;      // in one of the reused large buffers
  };

  void Work(bool large);
  void Upload(std::vector<Job>& batch);
  // Whether a chunk the store says it holds is to be stored all the same: one of the first
  // few such is fetched back, and one that does not come back whole is taken out of the store
  // to be stored afresh. An error when the store cannot be trusted or repaired.
  base::Result<bool> StoreAnyway(const Job& job);
  void NoteStored(const std::string& id);
  void SetErr(base::Error err);
  // Waits for room in the queue; false when the uploader's context ended first.
  bool Push(Job job);
  // The next large job, or the small jobs at the queue's front that go together once they
  // make a batch; none once the queue is closed and empty.
  std::vector<Job> PopBatch(bool large);
  // Whether the small jobs queued are to go to a task: a full batch, or due to go whatever
  // their number. Under mu_.
  bool SmallBatchReady() const;
  // Gives the batch's room back once its work is done.
  void Done(std::vector<Job>& batch);
  Buffer TakeBuffer();
  void GiveBack(Buffer buffer);
  void CloseAndJoin();

  Store& store_;
  const Cipher& cipher_;
  std::pair<base::Context, base::CancelFn> ctx_;
  size_t capacity_;  // large jobs queued or at work at once: twice the workers
  std::atomic<int64_t> sent_{0};
  // A slot for the id of every chunk read, in the order read: the run's thread adds slots,
  // which never moves those that tasks fill in, and a file's ids stand together. Compact
  // beside a list of each file's own (most files of a tree of small files are one chunk),
  // and a file whose reading fails leaves only its slots behind.
  std::deque<Digest> ids_;
  std::vector<base::Task> workers_;
  uint64_t wake_hook_ = 0;

  std::mutex mu_;  // guards everything below
  std::condition_variable room_;
  std::condition_variable large_ready_;
  std::condition_variable small_ready_;
  std::deque<Job> large_jobs_;
  std::deque<Job> small_jobs_;
  size_t large_held_ = 0;  // large jobs queued or at work
  size_t small_held_ = 0;  // small jobs queued or at work
  size_t small_bytes_ = 0;  // bytes of the small jobs queued
  // When the small jobs queued began to wait for their batch, and whether they are to go
  // before it is full (the queue had no room, or they waited long enough).
  std::chrono::steady_clock::time_point small_since_;
  bool small_due_ = false;
  bool closed_ = false;
  IDPointerSet seen_;  // chunks handled, by their slots
  size_t checked_present_ = 0;  // chunks found present and fetched back
  uint64_t stored_ = 0;         // chunks stored
  std::vector<std::string> stored_sample_;
  std::minstd_rand pick_;
  std::optional<base::Error> first_err_;
  std::vector<Buffer> idle_;
};

}  // namespace tarn::backup
