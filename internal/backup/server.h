// The store service's logic: other devices' backups kept in one base folder, one folder store
// per source device (named after the device and ending in "-" and its node id), served over
// the store protocol (HTTP/1.1 inside the mesh, which encrypts). A device may write only into
// its own source: chunks, refs and snapshots, deletions of its snapshots and clean-up; any
// device of the network may read any source. A lock keeps every snapshot from deletion for a
// while after it was stored, whoever asks.
//
// Thread-safety: every method may be called from any thread. `mu_` guards the tables of
// sources and their locks and is held only while a source is found or created; a source's
// lock serialises its refs and snapshot writes, deletions and prunes, and is taken only after
// `mu_` was released. Chunk uploads and reads take no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/dir_store.h"
#include "internal/backup/http_client.h"
#include "internal/backup/server_body.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/stream.h"

namespace tarn::backup {

// The protocol's port on a node's mesh address.
inline constexpr uint16_t kStorePort = 41822;
// The protocol spoken: 2 has the refs route.
inline constexpr int kStoreProtocol = 2;
// The status of a commit refused because the store lacks chunks the snapshot's refs name.
inline constexpr int kStatusChunksMissing = 424;
// The connections the store holds at once, and of them from one device: room for a backup
// run's uploads and a restore of that device side by side, and for two devices at full speed.
inline constexpr size_t kStoreConnections = 128;
inline constexpr size_t kStoreConnectionsPerDevice = 2 * kConnectionsPerAddress;

// A request body that holds more than its route takes.
inline constexpr base::ErrorKind ErrBodyTooLarge{"request body too large"};

// What a request carries to the routes.
struct StoreRequest {
  std::string method;
  std::string path;    // the target's path, without a query
  std::string meta;    // the X-TNX-Meta header
  std::string damaged;  // the X-TNX-Damaged header: the digest of a copy found damaged
  std::string remote;  // the caller's address
  // Reads the whole body, at most `limit` bytes; ErrBodyTooLarge when it holds more.
  std::function<base::Result<StoreBody>(size_t limit)> read_body;
};

struct StoreResponse {
  int status = 200;
  std::string content_type;
  base::Bytes body;
  std::string allow;  // the Allow header of a 405
};

// Whether the caller of a request is a device of this network (id 0) or exactly device `id`:
// the caller's device name when it is, nothing when it is not.
using Authorize =
    std::function<std::optional<std::string>(const StoreRequest& request, uint32_t id)>;

struct StoreInfo {
  bool ok = true;
  int64_t protocol = kStoreProtocol;
  int64_t lock_days = 0;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("ok", self.ok);
    v("protocol", self.protocol);
    v("lock_days", self.lock_days);
  }
};

// The answer of a prune.
struct PruneAnswer {
  int64_t removed = 0;
  int64_t freed = 0;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("removed", self.removed);
    v("freed", self.freed);
  }
};

// One device whose backups the base folder holds.
struct Source {
  uint32_t id = 0;
  std::string name;  // the folder's name without "-" and the id
  int64_t snapshots = 0;
  std::string latest_name;  // the newest snapshot
  base::Bytes latest;       // its sealed summary

  bool operator==(const Source&) const = default;
};
boost::json::value TarnToJson(const Source& s);
base::Result<void> TarnFromJson(const boost::json::value& v, Source& out);

struct ServerConfig {
  std::string root;              // the base folder
  Authorize auth;                // none for a server that only reaches a local folder
  base::Clock* clock = nullptr;  // locks and leftovers; none: the machine's
  base::LogFn log;               // "backup store: " lines; none: nothing logged
  // Bodies of a known length up to this size are read into memory (most are chunks of a few
  // KiB, for which a file would cost more than the chunk); the others go to a temporary file.
  size_t memory_body = 256 << 10;
  // A device's backup counts as running while its chunk requests come at most this far
  // apart (by `clock`); a prune keeps what it stored or found present since it began. A run
  // that loses its lease (a long stall, a restart of the service) is not lost with it: its
  // commit is refused while a chunk it names is missing, and it stores that chunk again.
  base::Duration run_quiet = std::chrono::minutes(10);
};

// One accepted connection and the caller's address.
struct StoreConn {
  std::shared_ptr<base::Stream> stream;
  std::string remote;
};
using AcceptFn = std::function<base::Result<StoreConn>(const base::Context& ctx)>;

class Server {
 public:
  explicit Server(ServerConfig config);

  // The time a snapshot stays locked after it was stored; negative counts as 0 (no lock).
  void SetLock(base::Duration lock);
  base::Duration Lock() const;

  // The source's folder store and its lock; ErrNotFound when it has no folder and `create`
  // is not set. With `create`, a missing folder is made from the device's name and id.
  struct SourceStore {
    DirStore store;
    std::mutex* lock = nullptr;
  };
  base::Result<SourceStore> StoreFor(uint32_t id, std::string_view name, bool create);

  // Every source of the base folder, in folder name order.
  base::Result<std::vector<Source>> Sources();

  // When the named snapshot's lock ends; nothing when it is not locked now.
  std::optional<base::Time> LockedUntil(const DirStore& store, std::string_view name);

  // The answer to one request of the protocol.
  StoreResponse Handle(const StoreRequest& request);

  // Serves HTTP/1.1 on one connection until the other side ends it, a request's headers do
  // not arrive within 30 s, its body falls behind the body pace, or ctx ends.
  void ServeConn(const base::Context& ctx, const StoreConn& conn);

  // Accepts connections until ctx ends or accepting fails, serving each on a task of its own;
  // returns once every one of them has ended. At most kStoreConnections are served at once,
  // kStoreConnectionsPerDevice of them from one address; a new one takes the place of the longest idle one in its way,
  // and where none is idle hears 503 (as it does when no task can be started for it).
  void Serve(const base::Context& ctx, const AcceptFn& accept);

 private:
  // A route under /b/{src}/: `what` names it ("missing", "chunks"...), `arg` is its id or
  // name, if it has one.
  StoreResponse Guarded(const StoreRequest& req, std::string_view src, std::string_view what,
                        std::string_view arg);
  StoreResponse Prune(const StoreRequest& req, uint32_t src, SourceStore& source);
  // A chunk request of the source's running backup; since when its backup has been running.
  void NoteRun(uint32_t src);
  std::optional<base::Time> RunningSince(uint32_t src);
  // A connection of Serve as its bound sees it (server_conn.cpp).
  class Slot;
  void Converse(const base::Context& ctx, const StoreConn& conn, Slot* slot);
  void ConverseUnguarded(const base::Context& ctx, const StoreConn& conn, Slot* slot);
  base::Clock& Clock() const { return config_.clock ? *config_.clock : base::RealClock(); }

  const ServerConfig config_;
  std::atomic<int64_t> lock_ns_{0};
  std::mutex mu_;  // guards dirs_, locks_, stores_ and runs_
  std::map<uint32_t, std::string> dirs_;
  struct RemoteRun {
    base::Time since{};      // by the machine's wall clock, as file times are
    base::MonoTime last{};   // by the server's monotonic clock, which judges quiet
  };
  std::map<uint32_t, RemoteRun> runs_;
  std::map<uint32_t, std::unique_ptr<std::mutex>> locks_;
  std::map<uint32_t, std::unique_ptr<DirStore>> stores_;
};

// The folder store of one source in a local base folder; ErrNotFound when the folder holds no
// backups of that device and `create` is not set. `options` gives the store everything but
// its folder (clock, log, flushing behind).
base::Result<DirStore> OpenLocal(const std::string& root, uint32_t id, std::string_view name,
                                 bool create, DirStoreConfig options = {});

}  // namespace tarn::backup
