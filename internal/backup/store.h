// Stores: where backups live. A Store holds, for one source device, sealed chunks keyed by
// their ids and committed snapshots (a sealed summary and a sealed manifest under one name).
// It never sees plain content. Implemented by the folder store (DirStore) and by the store on
// another node. Every operation takes a context first; implementations are safe to call from
// many threads at once (upload workers store chunks in parallel).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/hash.h"
#include "internal/backup/raw_buffer.h"
#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace tarn::backup {

// Errors that callers test with base::Is.
inline constexpr base::ErrorKind ErrNotFound{"not found in the backup store"};
inline constexpr base::ErrorKind ErrExists{"a backup of that name is stored already"};
inline constexpr base::ErrorKind ErrLocked{"the backup is locked and cannot be deleted yet"};
// A commit refused: the store does not hold every chunk the snapshot's refs name (a prune or a
// loss took some while the backup ran). Storing them again and committing once more may work.
inline constexpr base::ErrorKind ErrChunksMissing{
    "the store does not hold every chunk this backup names"};

// One committed snapshot as a listing gives it. JSON: {"name": ..., "meta": standard Base64}.
struct SnapshotBlob {
  std::string name;
  base::Bytes meta;  // the sealed summary

  bool operator==(const SnapshotBlob&) const = default;
};
boost::json::value TarnToJson(const SnapshotBlob& s);
base::Result<void> TarnFromJson(const boost::json::value& v, SnapshotBlob& out);

struct Stats {
  int64_t snapshots = 0;
  int64_t chunks = 0;
  int64_t bytes = 0;

  bool operator==(const Stats&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("snapshots", self.snapshots);
    v("chunks", self.chunks);
    v("bytes", self.bytes);
  }
};

// What a prune removed. It comes with the error that ended it, if any: what was removed
// before the error is gone all the same.
struct Pruned {
  int64_t removed = 0;
  int64_t freed = 0;
  std::optional<base::Error> err;
};

class Store {
 public:
  virtual ~Store() = default;

  // ErrNotFound when the snapshot was not there; ErrLocked while a lock forbids it.
  virtual base::Result<void> DeleteSnapshot(const base::Context& ctx, std::string_view name) = 0;
  // ErrNotFound when absent.
  virtual base::Result<base::Bytes> GetChunk(const base::Context& ctx, std::string_view id) = 0;
  // The same into the front of a buffer that a reader reuses from chunk to chunk; the blob's
  // length. The buffer may be left larger than the blob.
  virtual base::Result<size_t> GetChunkInto(const base::Context& ctx, std::string_view id,
                                            RawBuffer& buffer) {
    auto blob = GetChunk(ctx, id);
    if (!blob) return base::Fail(blob.error());
    buffer.Reserve(blob->size());
    if (!blob->empty()) std::memcpy(buffer.data(), blob->data(), blob->size());
    return blob->size();
  }
  // The sealed manifest; ErrNotFound when absent.
  virtual base::Result<base::Bytes> GetSnapshot(const base::Context& ctx,
                                                std::string_view name) = 0;
  // Those of the ids whose chunks the store lacks, in request order.
  virtual base::Result<std::vector<std::string>> Missing(const base::Context& ctx,
                                                         const std::vector<std::string>& ids) = 0;
  // Deletes the chunks outside `keep`.
  virtual Pruned Prune(const base::Context& ctx, const std::vector<std::string>& keep) = 0;
  // Stores the chunk under its id; a chunk stored already stays as it is.
  virtual base::Result<void> PutChunk(const base::Context& ctx, std::string_view id,
                                      base::ByteView blob) = 0;
  // Commits the snapshot; ErrExists when the name is committed already.
  virtual base::Result<void> PutSnapshot(const base::Context& ctx, std::string_view name,
                                         base::ByteView summary, base::ByteView manifest) = 0;
  // Every committed snapshot, oldest first.
  virtual base::Result<std::vector<SnapshotBlob>> Snapshots(const base::Context& ctx) = 0;
  virtual base::Result<backup::Stats> Stats(const base::Context& ctx) = 0;
};

// Offered by stores that record which chunks a snapshot references before it is committed;
// ask a Store for it with dynamic_cast.
class RefsStore {
 public:
  virtual ~RefsStore() = default;
  // The ids in any order, repeated or not; raw, as the refs are kept.
  virtual base::Result<void> PutRefs(const base::Context& ctx, std::string_view name,
                                     std::vector<Digest> ids) = 0;
};

// What a running backup holds from its start to its end, where the store offers it.
class RunLease {
 public:
  virtual ~RunLease() = default;
};

// Offered by stores that keep the chunks of running backups from a prune: while a run holds
// its lease, no prune deletes a chunk that the run stored or found present. Ask a Store for it
// with dynamic_cast.
class LeasingStore {
 public:
  virtual ~LeasingStore() = default;
  virtual base::Result<std::unique_ptr<RunLease>> BeginRun(const base::Context& ctx) = 0;
};

// Offered by stores that let their writer take out a chunk whose stored copy it found damaged,
// so that the chunk can be stored again. The copy is named by the SHA-256 (hex) of the bytes
// the writer got back: a copy that another writer replaced meanwhile stays. The store keeps
// the first copy it took out aside, never serving it, until a prune frees the chunk: a writer
// that lies about damage cannot destroy what locked snapshots hold. Ask a Store for it with
// dynamic_cast.
class RepairingStore {
 public:
  virtual ~RepairingStore() = default;
  // ErrNotFound when the chunk is not there; ErrExists when its copy is not the one named.
  virtual base::Result<void> TakeOutDamaged(const base::Context& ctx, std::string_view id,
                                            std::string_view copy_digest) = 0;
};

// A chunk id: 64 characters from 0-9 and a-f.
bool ValidID(std::string_view id);
// A snapshot name: 1 to 20 decimal digits, a hyphen, 4 to 16 characters from 0-9 and a-f.
bool ValidName(std::string_view name);
// Orders names by their time, then their random part: fewer time digits first, then text.
bool SnapshotLess(std::string_view a, std::string_view b);
// A device name made fit for a folder name: only A-Z, a-z, 0-9, space, '-', '.' and '_',
// trimmed of blanks, "device" for nothing (or "." or ".."), then cut to at most 48 bytes.
std::string Sanitize(std::string_view name);

}  // namespace tarn::backup
