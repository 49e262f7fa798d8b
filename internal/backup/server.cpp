/*
 * Answers the requests of a backup store that keeps one folder per device under a common root. A
 * request enters at Handle, which serves the store-wide paths itself and matches the others
 * against a route table; Guarded then checks the caller, gets the device's store from StoreFor and
 * turns results into HTTP statuses. Folders, stores, locks and run times are cached under one
 * mutex, while commits, deletions and prunes also take a lock of the device's own. Chunk uploads
 * skip that lock and are instead noted as a sign of a running backup, whose start a prune hands to
 * the store.
 */
#include "internal/backup/server.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <unordered_set>
#include <variant>

#include "internal/backup/files.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"

namespace tarn::backup {
namespace {

// Chunks a device stored are put in place this long after its last one at the latest, when no
// commit came first.
constexpr auto kSettleWhenIdle = std::chrono::seconds(1);
// The limits count body bytes. An id of 64 characters with its quotes and comma takes 67, so 4 MiB
// holds about 62,600 ids in one question.
constexpr size_t kMissingLimit = 4 << 20;
constexpr size_t kChunkLimit = 9 << 20;
constexpr size_t kRefsLimit = 256 << 20;
constexpr size_t kSnapshotLimit = 1 << 30;
// The keep list of a prune: one chunk id a line, no more than a refs file can hold.
constexpr size_t kKeepListLimit = kRefsLimit;
// Dividing a duration by this gives a plain number of days, which is how the lock is reported.
constexpr auto kDay = std::chrono::hours(24);

constexpr const char* kJson = "application/json";
constexpr const char* kOctets = "application/octet-stream";

// The text is taken by value because the closing newline is appended to it before it is copied
// into the body.
StoreResponse Json(std::string text, int status = 200) {
  text += '\n';
  return {status, kJson, base::Bytes(text.begin(), text.end())};
}

template <class T>
StoreResponse JsonValue(const T& value) {
  return Json(base::json::Encode(value));
}

// A list is [] when it has no members, never null.
template <class T>
StoreResponse JsonList(const std::vector<T>& list) {
  return list.empty() ? Json("[]") : JsonValue(list);
}

// The message goes through a JSON object so that quotes and control characters in an error's text
// are escaped.
StoreResponse HttpErr(int status, std::string_view text) {
  boost::json::object o;
  o["error"] = text;
  return Json(boost::json::serialize(o), status);
}

StoreResponse Octets(base::Bytes body) { return {200, kOctets, std::move(body)}; }
StoreResponse NoContent() { return {204, "", {}}; }
// Plain text marks a path that no route knows; a known route whose chunk, snapshot or device is
// absent answers 404 in JSON through HttpErr.
StoreResponse PlainNotFound() {
  const std::string text = "404 page not found\n";
  return {404, "text/plain; charset=utf-8", base::Bytes(text.begin(), text.end())};
}
// The methods in `allow` travel in the response's fourth field, which the other answers leave at
// its default.
StoreResponse NotAllowed(std::string allow) {
  const std::string text = "Method Not Allowed\n";
  return {405, "text/plain; charset=utf-8", base::Bytes(text.begin(), text.end()),
          std::move(allow)};
}

// Splits "/b/17/chunks/ab" into "b", "17", "chunks", "ab". A trailing slash gives an empty last
// segment, and a path without a leading slash gives no segments. The results are views into
// `path`, so its text must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.starts_with('/')) return out;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    // Without a further slash the length is npos, and substr then takes all that is left.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Accepts digits alone, over the whole text, within 32 bits: "17" gives 17, while "", "+17", "17a"
// and "4294967296" give nothing. Zero passes here and is refused by Guarded.
std::optional<uint32_t> NodeID(std::string_view text) {
  uint32_t id = 0;
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// The id at the end of a source folder's name ("Office-PC-17" gives 17).
std::optional<uint32_t> FolderID(std::string_view folder) {
  // The last hyphen counts, since a device's name may hold hyphens itself. "Office-PC" gives
  // nothing, because "PC" is not a number.
  const size_t hyphen = folder.rfind('-');
  if (hyphen == std::string_view::npos) return std::nullopt;
  return NodeID(folder.substr(hyphen + 1));
}

// The folders a store keeps sources in; one another account put in a shared base folder is
// never a source's, so that it can neither take a source's name nor hide its backups.
std::vector<std::string> SubfoldersByName(const std::string& root) {
  // A root that cannot be listed gives an empty list, which StoreFor treats like a root without a
  // matching folder.
  std::vector<std::string> names;
  auto listed = ListDir(root);
  if (!listed) return names;
  for (const auto& e : *listed) {
    if (e.kind == FileKind::kDir && IsOwnFolder(root + "/" + e.name)) names.push_back(e.name);
  }
  // Sorting makes StoreFor's choice independent of directory order: if two folders end in the same
  // id, the first by name is taken.
  std::sort(names.begin(), names.end());
  return names;
}

// Indexed by tm_mon, which counts from 0 for January.
const std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                    "May",       "June",     "July",     "August",
                                    "September", "October",  "November", "December"};

// The end of a lock as the store PC's people read it: 5 March 2026.
std::string LocalDate(base::Time t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  // localtime_r fills this local struct, whereas localtime would share one buffer between threads.
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{} {} {}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
}

// The JSON form of a Source, with the summary as Base64 text.
struct SourceText {
  uint32_t id = 0;
  std::string name;
  int64_t snapshots = 0;
  std::string latest_name;
  std::string latest;

  // One field list serves both directions, encoding and decoding. Empty latest members are left
  // out, so a source without snapshots shows just its id, name and count.
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    using base::json::kOmitEmpty;
    v("id", self.id);
    v("name", self.name);
    v("snapshots", self.snapshots);
    v("latest_name", self.latest_name, kOmitEmpty);
    v("latest", self.latest, kOmitEmpty);
  }
};

// The chunk ids of a prune's keep list: one per line, blanks around them and empty lines
// ignored; none when a line holds anything but a chunk id.
std::optional<std::unordered_set<std::string>> KeepList(base::ByteView body) {
  // An empty body gives an empty set, which is a valid list and differs from the nullopt of a
  // malformed one. Repeated ids collapse into one.
  std::unordered_set<std::string> ids;
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  size_t start = 0;
  // The bound includes the end itself, so that "ab\n" (size 3) is read as "ab" and then an empty
  // line at 3; start then becomes 4 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // The cast is needed because isspace is undefined for negative char values. Trimming also
    // removes the carriage return of a CRLF line.
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    // One bad line rejects the whole list: skipping it would silently drop an id the client wanted
    // kept, and its chunk could be pruned.
    if (!line.empty() && !ValidID(line)) return std::nullopt;
    if (!line.empty()) ids.emplace(line);
    start = end + 1;
  }
  return ids;
}

}  // namespace

// The summary is raw bytes, which JSON text cannot carry, hence Base64; an empty one stays empty
// and is omitted.
boost::json::value TarnToJson(const Source& s) {
  return base::json::ToValue(SourceText{s.id, s.name, s.snapshots, s.latest_name,
                                        s.latest.empty() ? "" : base::Base64Encode(s.latest)});
}

// `out` is assigned only after everything has decoded, so a failure leaves the caller's value
// untouched.
base::Result<void> TarnFromJson(const boost::json::value& v, Source& out) {
  SourceText text;
  if (auto r = base::json::FromValue(v, text); !r) return r;
  base::Bytes latest;
  if (!text.latest.empty()) {
    auto decoded = base::Base64Decode(text.latest);
    if (!decoded) return base::Fail(base::Errorf("json: member \"latest\": {}", decoded.error()));
    latest = std::move(*decoded);
  }
  out = Source{text.id, std::move(text.name), text.snapshots, std::move(text.latest_name),
               std::move(latest)};
  return {};
}

namespace {

// The routes under /b/{src}/, in the order they are registered: the method and the segments
// after the source, where "*" stands for the route's id or name.
struct Route {
  std::string_view method;
  std::vector<std::string_view> pattern;
};

// Built once, at the first call. The order also sets that of the Allow header: a POST to
// /b/17/snapshots/x is answered with "PUT, GET, DELETE".
const std::vector<Route>& SourceRoutes() {
  static const std::vector<Route> routes = {
      {"POST", {"missing"}},       {"PUT", {"chunks", "*"}},       {"GET", {"chunks", "*"}},
      {"GET", {"snapshots"}},      {"PUT", {"refs", "*"}},         {"PUT", {"snapshots", "*"}},
      {"GET", {"snapshots", "*"}}, {"DELETE", {"snapshots", "*"}}, {"POST", {"prune"}},
      {"GET", {"stats"}},          {"DELETE", {"chunks", "*"}},
  };
  return routes;
}

// Reads the body within the route's limit: the body, or the answer to give instead.
std::variant<StoreBody, StoreResponse> Body(const StoreRequest& req, size_t limit,
                                            StoreResponse too_large) {
  // A request without a reader counts as one with an empty body. The caller supplies the answer
  // for an oversized body because routes differ: some say 413, others the same 400 as for
  // malformed content.
  if (!req.read_body) return StoreBody();
  auto body = req.read_body(limit);
  if (body) return std::move(*body);
  if (base::Is(body.error(), ErrBodyTooLarge)) return too_large;
  return HttpErr(400, body.error().Text());
}

}  // namespace

Server::Server(ServerConfig config) : config_(std::move(config)) {}

// A negative duration becomes zero, which LockedUntil takes as no lock at all.
void Server::SetLock(base::Duration lock) {
  lock_ns_ =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(lock).count());
}

base::Duration Server::Lock() const {
  return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(lock_ns_.load()));
}

// Looks for the device's folder in the cache, then on disk, and makes one only if `create` is set.
// The id alone identifies it: `name` matters just for a new folder, so a renamed device keeps its
// old one.
base::Result<Server::SourceStore> Server::StoreFor(uint32_t id, std::string_view name,
                                                   bool create) {
  // Held through lookup and creation, so that two first requests of one device cannot each make a
  // folder or a store.
  std::lock_guard hold(mu_);
  auto& lock = locks_[id];
  // The mutex lives on the heap, so the pointer handed out stays valid when the map is rearranged.
  // It is returned unlocked; the caller takes it where a change needs it.
  if (!lock) lock = std::make_unique<std::mutex>();
  // One store per source for the server's life, so that its chunks are flushed in batches
  // across requests; each commit waits for them.
  auto store = [&](const std::string& folder) {
    auto& kept = stores_[id];
    if (!kept) {
      kept = std::make_unique<DirStore>(DirStoreConfig{.root = config_.root + "/" + folder,
                                                       .clock = config_.clock,
                                                       .log = config_.log,
                                                       .flush_behind = true,
                                                       .settle_when_idle = kSettleWhenIdle});
    }
    return SourceStore{*kept, lock.get()};
  };
  if (auto known = dirs_.find(id); known != dirs_.end()) return store(known->second);
  // The hyphen is part of the ending, so id 17 matches "Office-PC-17" but not "Office-PC-117".
  const std::string ending = "-" + std::to_string(id);
  for (const auto& folder : SubfoldersByName(config_.root)) {
    if (folder.ends_with(ending)) {
      dirs_[id] = folder;
      return store(folder);
    }
  }
  // Reads end here, so asking about an unknown device leaves no empty folder behind.
  if (!create) return base::Fail(base::Error(ErrNotFound));
  const std::string folder = Sanitize(name) + ending;
  if (auto r = MakeFolders(config_.root + "/" + folder, 0700); !r) return base::Fail(r.error());
  // Recorded only once the folder exists; after a failure the next request tries again.
  dirs_[id] = folder;
  return store(folder);
}

// Reads the disk instead of the cached maps, so it also lists devices that have sent nothing since
// the server started, and it needs no mutex. A root that does not exist yet means no sources; any
// other listing failure is an error.
base::Result<std::vector<Source>> Server::Sources() {
  auto listed = ListDir(config_.root);
  if (!listed && IsNotExist(listed.error())) return std::vector<Source>{};
  if (!listed) return base::Fail(listed.error());
  std::vector<std::string> folders;
  for (const auto& e : *listed) {
    // The FolderID test here is what allows the loop below to dereference its result unchecked.
    if (e.kind == FileKind::kDir && FolderID(e.name) && IsOwnFolder(config_.root + "/" + e.name)) {
      folders.push_back(e.name);
    }
  }
  std::sort(folders.begin(), folders.end());
  std::vector<Source> out;
  for (const auto& folder : folders) {
    Source s{.id = *FolderID(folder), .name = folder.substr(0, folder.rfind('-'))};
    // A short-lived store for reading, separate from the kept one in `stores_`.
    DirStore store({.root = config_.root + "/" + folder, .clock = config_.clock});
    // A source whose snapshots are empty or cannot be listed still appears, with a count of 0.
    if (auto snapshots = store.Snapshots(base::Context::Background());
        snapshots && !snapshots->empty()) {
      s.snapshots = static_cast<int64_t>(snapshots->size());
      // The last element is taken as the latest, so this relies on Snapshots returning them oldest
      // first.
      s.latest_name = snapshots->back().name;
      s.latest = std::move(snapshots->back().meta);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Gives the end of the lock only while it still holds. Stored on 1 March at noon with a lock of 30
// days, a snapshot is locked until 31 March at noon, and at that very moment it is free. The
// current lock is read at each call, so a changed setting applies to snapshots already stored.
std::optional<base::Time> Server::LockedUntil(const DirStore& store, std::string_view name) {
  const base::Duration lock = Lock();
  if (lock <= base::Duration::zero()) return std::nullopt;
  const auto stored = store.Stored(name);
  if (!stored) return std::nullopt;
  const base::Time end = *stored + lock;
  if (Clock().Now() >= end) return std::nullopt;
  return end;
}

StoreResponse Server::Handle(const StoreRequest& req) {
  const bool get = req.method == "GET";
  if (req.path == "/" || req.path == "/sources") {
    if (!get) return NotAllowed("GET");
    // Without an auth function everyone is refused. The 0 asks for a device of the network without
    // naming a particular one.
    if (!config_.auth || !config_.auth(req, 0)) {
      return HttpErr(403, "not a device of this network");
    }
    if (req.path == "/") {
      return JsonValue(StoreInfo{.lock_days = Lock() / kDay});
    }
    auto sources = Sources();
    if (!sources) return HttpErr(500, sources.error().Text());
    return JsonList(*sources);
  }
  const auto segments = Segments(req.path);
  // A path needs "b", a non-empty device and something after it: "/b/17" ends here, while "/b/17/"
  // gets through with an empty segment that matches no route.
  if (segments.size() < 3 || segments[0] != "b" || segments[1].empty()) return PlainNotFound();
  const std::vector<std::string_view> rest(segments.begin() + 2, segments.end());
  // Collects the methods of routes that fit the path but not the method. If it is still empty
  // after the loop, the path itself is unknown and the answer is 404 instead of 405.
  std::string allow;
  for (const Route& route : SourceRoutes()) {
    if (route.pattern.size() != rest.size()) continue;
    std::string_view arg;
    bool match = true;
    for (size_t i = 0; i < rest.size() && match; ++i) {
      if (route.pattern[i] == "*") {
        arg = rest[i];
        // An empty id does not match, so "/b/17/chunks/" is not found. Guarded relies on this when
        // it reads an empty argument as the snapshot list.
        match = !arg.empty();
      } else {
        match = route.pattern[i] == rest[i];
      }
    }
    if (!match) continue;
    // Only the route's first word is passed on; Guarded tells routes that share it apart by method
    // and argument.
    if (route.method == req.method) return Guarded(req, segments[1], route.pattern[0], arg);
    if (!allow.empty()) allow += ", ";
    allow += route.method;
  }
  return allow.empty() ? PlainNotFound() : NotAllowed(allow);
}

// Any device auth accepts may read another's backups, but a change must come from the device named
// in the path. Every branch below relies on that check and on the route match in Handle.
StoreResponse Server::Guarded(const StoreRequest& req, std::string_view src_text,
                              std::string_view what, std::string_view arg) {
  const auto src = NodeID(src_text);
  // Zero must be refused because auth takes it as "no particular device": a write under /b/0/
  // would otherwise pass with the check meant for reads.
  if (!src || *src == 0) return HttpErr(400, "bad device id");
  const bool read = req.method == "GET";
  const auto name = config_.auth ? config_.auth(req, read ? 0 : *src) : std::nullopt;
  if (!name) return HttpErr(403, "this address does not belong to that device");
  // Anything but a GET may create the folder, so a new device's first question about missing
  // chunks already sets up its store.
  auto source = StoreFor(*src, *name, !read);
  if (!source) {
    if (base::Is(source.error(), ErrNotFound)) return HttpErr(404, "no backups from that device");
    return HttpErr(500, source.error().Text());
  }
  DirStore& store = source->store;
  const base::Context ctx = base::Context::Background();
  const std::string id(arg);

  // Noted before the body is read, so a slow upload counts as activity from its start. A prune is
  // not noted, or it would look like a run itself.
  if (what == "missing" || (what == "chunks" && req.method == "PUT")) NoteRun(*src);
  if (what == "missing") {
    auto body = Body(req, kMissingLimit, HttpErr(400, "invalid JSON"));
    if (auto* answer = std::get_if<StoreResponse>(&body)) return *answer;
    const base::ByteView bytes = std::get<StoreBody>(body).View();
    auto ids = base::json::Decode<std::vector<std::string>>(
        {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (!ids) return HttpErr(400, "invalid JSON");
    auto missing = store.Missing(ctx, *ids);
    if (!missing) return HttpErr(400, missing.error().Text());
    return JsonList(*missing);
  }
  if (what == "chunks" && req.method == "PUT") {
    auto body = Body(req, kChunkLimit, HttpErr(413, "chunk too large"));
    if (auto* answer = std::get_if<StoreResponse>(&body)) return *answer;
    if (auto r = store.PutChunk(ctx, id, std::get<StoreBody>(body).View()); !r) {
      return HttpErr(500, r.error().Text());
    }
    return NoContent();
  }
  if (what == "chunks" && req.method == "DELETE") {
    // The caller must name the copy it found damaged by digest; if the stored one is different,
    // the answer is 409.
    if (req.damaged.empty()) return HttpErr(400, "missing digest of the damaged copy");
    auto r = store.TakeOutDamaged(ctx, id, req.damaged);
    if (!r && base::Is(r.error(), ErrNotFound)) return HttpErr(404, "no such chunk");
    if (!r && base::Is(r.error(), ErrExists)) {
      return HttpErr(409, "the stored copy is not the one named");
    }
    if (!r) return HttpErr(500, r.error().Text());
    return NoContent();
  }
  if (what == "chunks") {
    auto blob = store.GetChunk(ctx, id);
    if (!blob && base::Is(blob.error(), ErrNotFound)) return HttpErr(404, "no such chunk");
    if (!blob) return HttpErr(500, blob.error().Text());
    return Octets(std::move(*blob));
  }
  // The only snapshots route without an argument is the list.
  if (what == "snapshots" && arg.empty()) {
    auto list = store.Snapshots(ctx);
    if (!list) return HttpErr(500, list.error().Text());
    return JsonList(*list);
  }
  if (what == "refs") {
    auto body = Body(req, kRefsLimit, HttpErr(413, "chunk list too large"));
    if (auto* answer = std::get_if<StoreResponse>(&body)) return *answer;
    // Taken after the body has arrived, so a slow transfer of up to 256 MiB does not hold up the
    // device's other changes.
    std::lock_guard hold(*source->lock);
    if (auto r = store.PutRefsRaw(id, std::get<StoreBody>(body).View()); !r) {
      return HttpErr(base::Is(r.error(), ErrExists) ? 409 : 400, r.error().Text());
    }
    return NoContent();
  }
  if (what == "snapshots" && req.method == "PUT") {
    // The summary travels beside the body, as Base64. It is checked first, so a commit without one
    // is refused before up to 1 GiB is read.
    auto summary = base::Base64Decode(req.meta);
    if (req.meta.empty() || !summary || summary->empty()) {
      return HttpErr(400, "missing snapshot summary");
    }
    auto body = Body(req, kSnapshotLimit, HttpErr(413, "snapshot too large"));
    if (auto* answer = std::get_if<StoreResponse>(&body)) return *answer;
    std::lock_guard hold(*source->lock);
    if (auto r = store.PutSnapshot(ctx, id, *summary, std::get<StoreBody>(body).View()); !r) {
      // A status of its own lets the client tell this from other failures, store the lost chunks
      // again and repeat the commit.
      if (base::Is(r.error(), ErrChunksMissing)) {
        return HttpErr(kStatusChunksMissing, r.error().Text());
      }
      return HttpErr(base::Is(r.error(), ErrExists) ? 409 : 500, r.error().Text());
    }
    return NoContent();
  }
  if (what == "snapshots" && req.method == "GET") {
    auto blob = store.GetSnapshot(ctx, id);
    if (!blob && base::Is(blob.error(), ErrNotFound)) return HttpErr(404, "no such snapshot");
    if (!blob) return HttpErr(500, blob.error().Text());
    return Octets(std::move(*blob));
  }
  if (what == "snapshots") {  // DELETE
    // Covers both the lock check and the deletion, so no commit or prune of this device comes
    // between them.
    std::lock_guard hold(*source->lock);
    // An invalid name is not looked up for a lock; DeleteSnapshot decides what becomes of it.
    if (ValidName(id)) {
      if (auto end = LockedUntil(store, id)) {
        return HttpErr(423, "this backup is locked until " + LocalDate(*end) +
                                " and cannot be deleted before then");
      }
    }
    if (auto r = store.DeleteSnapshot(ctx, id); !r) {
      if (base::Is(r.error(), ErrNotFound)) return HttpErr(404, "no such snapshot");
      return HttpErr(500, r.error().Text());
    }
    return NoContent();
  }
  // Called without the source lock, which Prune takes itself: a std::mutex locked twice by one
  // thread is undefined behaviour.
  if (what == "prune") return Prune(req, *src, *source);
  auto stats = store.Stats(ctx);  // stats
  if (!stats) return HttpErr(500, stats.error().Text());
  return JsonValue(*stats);
}

// Quiet is an age on the server's monotonic clock; the start is compared with file times,
// which are the machine's wall clock.
void Server::NoteRun(uint32_t src) {
  const base::MonoTime now = Clock().Mono();
  // The real clock is used even if the configuration supplies another, since file times do not
  // follow a supplied clock.
  const base::Time file_now = base::RealClock().Now();
  std::lock_guard hold(mu_);
  auto [it, fresh] = runs_.try_emplace(src);
  RemoteRun& run = it->second;
  // With a quiet time of 10 minutes, requests at minutes 0, 5 and 12 belong to one run that began
  // at 0; one at minute 30 starts a new run. `fresh` is tested because a new entry has no
  // meaningful last time yet.
  if (fresh || now - run.last > config_.run_quiet) run.since = file_now;
  run.last = now;
}

std::optional<base::Time> Server::RunningSince(uint32_t src) {
  const base::MonoTime now = Clock().Mono();
  std::lock_guard hold(mu_);
  const auto it = runs_.find(src);
  // The same strict comparison as in NoteRun, so both agree on whether a gap of exactly the quiet
  // time still belongs to the run.
  if (it == runs_.end() || now - it->second.last > config_.run_quiet) return std::nullopt;
  return it->second.since;
}

// Keeps the union of the client's list and the refs of the committed snapshots. The list is read
// and parsed before the lock is taken; the snapshots are read under it, so none can be committed
// between that reading and the removal.
StoreResponse Server::Prune(const StoreRequest& req, uint32_t src, SourceStore& source) {
  auto body = Body(req, kKeepListLimit, HttpErr(400, "bad keep list"));
  if (auto* answer = std::get_if<StoreResponse>(&body)) return *answer;
  auto keep = KeepList(std::get<StoreBody>(body).View());
  if (!keep) return HttpErr(400, "bad keep list: one chunk id a line");
  std::lock_guard hold(*source.lock);
  const base::Context ctx = base::Context::Background();
  auto committed = source.store.Snapshots(ctx);
  if (!committed) return HttpErr(500, committed.error().Text());
  for (const auto& s : *committed) {
    // Refs adds the snapshot's chunk ids to `keep`. If it fails, an unlocked snapshot depends on
    // the client's list alone, but a locked one stops the whole prune, because nothing on this
    // side shows which chunks it needs.
    if (!source.store.Refs(s.name, *keep) && LockedUntil(source.store, s.name)) {
      return HttpErr(423,
                     "a locked backup made by an earlier version is stored here; clean-up waits "
                     "until its lock ends");
    }
  }
  // Chunks of a run that has not committed may be in no list yet, so the run's start is passed
  // along; it is empty when no run is active.
  const Pruned pruned = source.store.PruneKeeping(
      ctx, std::vector<std::string>(keep->begin(), keep->end()), RunningSince(src));
  if (pruned.err) return HttpErr(500, pruned.err->Text());
  return JsonValue(PruneAnswer{.removed = pruned.removed, .freed = pruned.freed});
}

// Uses a temporary Server just to find or make the folder by the same rules as for remote devices;
// auth is not consulted.
base::Result<DirStore> OpenLocal(const std::string& root, uint32_t id, std::string_view name,
                                 bool create, DirStoreConfig options) {
  Server server({.root = root, .clock = options.clock});
  auto source = server.StoreFor(id, name, create);
  if (!source) return base::Fail(source.error());
  // Only the path is taken over, replacing any root in `options`: the server's own store ends with
  // the server, so the caller gets a separate one with its own settings.
  options.root = source->store.Root();
  return DirStore(std::move(options));
}

}  // namespace tarn::backup
