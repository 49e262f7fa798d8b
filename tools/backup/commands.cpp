#include "tools/backup/commands.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "internal/backup/check.h"
#include "internal/backup/dir_store.h"
#include "internal/backup/files.h"
#include "internal/backup/hash.h"
#include "internal/backup/http_store.h"
#include "internal/backup/paths.h"
#include "internal/backup/restore.h"
#include "internal/backup/retention.h"
#include "internal/backup/run.h"
#include "internal/backup/server.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/task.h"
#include "tools/backup/system.h"
#include "tools/backup/tcp.h"

namespace tarn::tools {
namespace {

using backup::Cipher;
using backup::Digest;
using backup::Store;

template <class... A>
int Fail(fmt::format_string<const A&...> format, const A&... args) {
  std::fprintf(stderr, "tarnex-backup: %s\n", fmt::format(format, args...).c_str());
  return 1;
}

base::LogFn StderrLog() {
  return [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
}

// A path the user gave, taken from the working folder as every tool does; what the backup
// code opens is always a full path.
std::string Absolute(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  auto full = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::string text = full.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

base::Result<uint32_t> ParseID(const std::string& text) {
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id == 0) {
    return base::Fail(base::Errorf("bad device id {:?}", text));
  }
  return id;
}

base::Result<int> ParseInt(const std::string& name, const std::string& text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Fail(base::Errorf("{} needs a number, not {:?}", name, text));
  }
  return n;
}

// Workers for a run or a restore: one per processor this program may use, unless told, and at
// least two, so that one works while another waits for the disk.
base::Result<int> Workers(const Args& args) {
  if (!args.Has("--workers")) return std::max(AvailableCores(), 2);
  return ParseInt("--workers", args.Get("--workers"));
}

// The device id of this machine when none is given: drawn from the machine's own identity,
// so that two PCs backing up into one store never share a source folder.
base::Result<uint32_t> OwnID() {
  const std::string machine = MachineID();
  if (machine.empty()) {
    return base::Fail(base::Error("this machine has no machine id: give --id, its device id"));
  }
  const std::string seed = "tarnex-backup device " + machine;
  const Digest d = backup::Sha256(base::ByteView(reinterpret_cast<const uint8_t*>(seed.data()),
                                                 seed.size()));
  const uint32_t id = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  return id == 0 ? 1 : id;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "device";
  return name;
}

// The backup key kept in a file as 64 hexadecimal digits.
base::Result<backup::Key> ReadKey(const std::string& path) {
  if (path.empty()) return base::Fail(base::Error("--key names the file that holds the key"));
  auto text = base::ReadFileIfExists(path);
  if (!text) return base::Fail(text.error());
  if (!*text) return base::Fail(base::Errorf("no key file {}", path));
  return backup::ParseKey(base::TrimSpace(**text));
}

// The alerts the user owned up to (their `first` snapshots), one a line in a file beside the
// key: the key's owner is the one who answers for its snapshots.
std::string AckedPath(const std::string& key_path) { return key_path + ".acked"; }

base::Result<std::vector<std::string>> ReadAcked(const std::string& key_path) {
  auto text = base::ReadFileIfExists(AckedPath(key_path));
  if (!text) return base::Fail(text.error());
  std::vector<std::string> acked;
  if (!*text) return acked;
  for (std::string_view rest = **text; !rest.empty();) {
    const size_t nl = std::min(rest.find('\n'), rest.size());
    const std::string_view line = base::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) acked.emplace_back(line);
    rest.remove_prefix(std::min(nl + 1, rest.size()));
  }
  return acked;
}

// What a command works on: the store, the device, and the key's cipher.
struct Target {
  std::unique_ptr<Store> owned;
  std::shared_ptr<backup::HTTPStore> remote;
  Store* store = nullptr;
  std::string local_base;  // a folder store's base folder, which no backup takes in
  uint32_t id = 0;
  std::string device;
  std::string key_path;
  std::optional<Cipher> cipher;
};

base::Result<Target> Open(const Args& args, bool create) {
  Target t;
  auto id = args.Has("--id") ? ParseID(args.Get("--id")) : OwnID();
  if (!id) return base::Fail(id.error());
  t.id = *id;
  t.device = args.Get("--device", HostName());
  t.key_path = Absolute(args.Get("--key"));
  auto key = ReadKey(t.key_path);
  if (!key) return base::Fail(key.error());
  t.cipher.emplace(*key);
  std::string store = args.Get("--store");
  if (store.empty()) return base::Fail(base::Error("--store names a folder or a store's URL"));
  if (store.starts_with("http://")) {
    auto client = std::make_shared<backup::HTTPClient>(DialTCP);
    t.remote = backup::NewHTTPStore(store, t.id, std::move(client));
    t.store = t.remote.get();
    return t;
  }
  store = Absolute(store);
  auto local =
      backup::OpenLocal(store, t.id, t.device, create, {.log = StderrLog(), .flush_behind = true});
  if (!local && base::Is(local.error(), backup::ErrNotFound)) {
    return base::Fail(base::Errorf("{} holds no backups of device {}", store, t.id));
  }
  if (!local) return base::Fail(local.error());
  t.local_base = store;
  t.owned = std::make_unique<backup::DirStore>(std::move(*local));
  t.store = t.owned.get();
  return t;
}

// The summaries of the store's snapshots, oldest first, and the errors of those that do not
// read: a damaged record leaves the others listed.
struct Summaries {
  std::vector<backup::Snapshot> read;
  std::vector<base::Error> damaged;
};
base::Result<Summaries> ReadSummaries(const base::Context& ctx, Target& t) {
  auto listed = t.store->Snapshots(ctx);
  if (!listed) return base::Fail(listed.error());
  Summaries out;
  for (const auto& blob : *listed) {
    auto s = backup::OpenMeta(*t.cipher, blob.name, blob.meta);
    if (!s) {
      out.damaged.push_back(base::Errorf("snapshot {}: {}", blob.name, s.error()));
      continue;
    }
    out.read.push_back(std::move(*s));
  }
  return out;
}

base::Result<backup::Manifest> Manifest(const base::Context& ctx, Target& t,
                                        const std::string& name) {
  auto blob = t.store->GetSnapshot(ctx, name);
  if (!blob) return base::Fail(blob.error());
  return backup::OpenManifest(*t.cipher, name, *blob);
}

// The snapshot that --snapshot names, or the newest one.
base::Result<std::string> ChosenSnapshot(const base::Context& ctx, Target& t, const Args& args) {
  if (args.Has("--snapshot")) return args.Get("--snapshot");
  auto listed = t.store->Snapshots(ctx);
  if (!listed) return base::Fail(listed.error());
  if (listed->empty()) {
    return base::Fail(base::Errorf("the store holds no snapshot of device {}", t.id));
  }
  return listed->back().name;
}

// The snapshot that --snapshot names (or the newest) with its manifest.
struct Chosen {
  std::string name;
  backup::Manifest manifest;
};
base::Result<Chosen> ChooseManifest(const base::Context& ctx, Target& t, const Args& args) {
  auto name = ChosenSnapshot(ctx, t, args);
  if (!name) return base::Fail(name.error());
  auto manifest = Manifest(ctx, t, *name);
  if (!manifest) return base::Fail(manifest.error());
  return Chosen{std::move(*name), std::move(*manifest)};
}

// The paths as the user typed them, in the form the snapshot records them (a name with a
// backslash or bytes that are not UTF-8 is recorded escaped); a path typed in that recorded
// form already, or as `files` lists it, is taken as it stands for. A relative path that names
// nothing in the snapshot is taken from the working folder.
std::vector<std::string> RecordedPaths(const backup::Manifest& m,
                                       const std::vector<std::string>& typed) {
  std::vector<std::string> out;
  for (const auto& path : typed) {
    std::vector<std::string> forms = {backup::RecordPath(path), path,
                                      backup::RecordPath(backup::SystemPath(path))};
    if (!path.starts_with('/')) forms.push_back(backup::RecordPath(Absolute(path)));
    const auto found = std::find_if(forms.begin(), forms.end(),
                                    [&](const std::string& f) { return !m.Select({f}).empty(); });
    out.push_back(found != forms.end() ? *found : forms.front());
  }
  return out;
}

// A name as `files` lists it: as the system has it, byte for byte, but for control characters
// (a line feed would split its line), written \xHH as restore reads them back.
std::string Listed(std::string_view system_path) {
  std::string out;
  for (const char c : system_path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string Size(int64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", v, units[u]);
}

void PrintProgress(const backup::Progress& p) {
  std::fprintf(stderr, "%s: %ld files, %s of %s, %s new  %s\n", p.phase.c_str(),
               static_cast<long>(p.files), Size(p.done).c_str(), Size(p.bytes).c_str(),
               Size(p.sent).c_str(), p.current.c_str());
}

// The end of every command's work: SIGINT or SIGTERM, and which of them came.
struct Stopping {
  std::pair<base::Context, base::CancelFn> ctx = base::WithCancel(base::Context::Background());
  std::atomic<int> signal{0};
};

Stopping& Stop() {
  static auto* stop = new Stopping;  // never destroyed: the signal task may outlive main
  return *stop;
}

const base::Context& StopContext() { return Stop().ctx.first; }

// The report of a command that a signal ended, and the exit status a shell expects of it.
int Cancelled(std::string_view what) {
  const int sig = Stop().signal.load();
  std::fprintf(stderr, "tarnex-backup: cancelled by %s: %.*s\n",
               sig == SIGTERM ? "SIGTERM" : "SIGINT", static_cast<int>(what.size()), what.data());
  return 128 + (sig == 0 ? SIGINT : sig);
}

}  // namespace

std::string Args::Get(const std::string& name, const std::string& fallback) const {
  const auto it = options.find(name);
  return it == options.end() || it->second.empty() ? fallback : it->second.back();
}

void CatchStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  base::StartTask("signals", [stop] {
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    Stop().signal = sig;
    Stop().ctx.second();
  });
}

int KeyCommand(const Args& args) {
  if (args.rest.size() != 1) return Fail("key needs the file to write the new key into");
  const std::string path = Absolute(args.rest[0]);
  // A key replaced is every snapshot made with it lost: a key file is never overwritten.
  const auto refuse = [&] {
    return Fail("{} exists already; a new key there would leave every snapshot made with the "
                "old one unreadable, so it is left as it is",
                path);
  };
  if (auto there = base::ReadFileIfExists(path); !there || *there) return refuse();
  auto key = backup::NewKey();
  if (!key) return Fail("{}", key.error());
  const std::string text = key->String() + "\n";
  const base::ByteView bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto r = backup::WriteFile(path, bytes, backup::Existing::kKeep); !r) {
    return Fail("{}", r.error());
  }
  // Another writer may have put its key there first; that one stays.
  if (auto kept = base::ReadFileIfExists(path); !kept || !*kept || **kept != text) return refuse();
  return 0;
}

int BackupCommand(const Args& args) {
  if (args.rest.empty()) return Fail("backup needs at least one folder");
  auto t = Open(args, true);
  if (!t) return Fail("{}", t.error());
  const base::Context& ctx = StopContext();
  backup::Options o{.store = t->store, .cipher = &*t->cipher};
  for (const auto& root : args.rest) o.roots.push_back(Absolute(root));
  if (auto it = args.options.find("--exclude"); it != args.options.end()) o.exclude = it->second;
  if (!t->local_base.empty()) o.skip_dirs = {t->local_base};
  o.device = t->device;
  o.device_id = t->id;
  auto workers = Workers(args);
  if (!workers) return Fail("{}", workers.error());
  o.workers = *workers;
  if (args.Has("--progress")) o.on_progress = PrintProgress;
  auto acked = ReadAcked(t->key_path);
  if (!acked) return Fail("{}", acked.error());
  o.acked = *acked;
  // The newest snapshot is the parent: its unchanged files are not read again. The run reads
  // it from the store when it needs it rather than holding it. A store that cannot be listed
  // fails the backup now, not after every chunk timed out; one that keeps nothing of this
  // device yet lists nothing.
  auto listed = t->store->Snapshots(ctx);
  if (!listed && base::Is(listed.error(), backup::ErrNotFound)) listed.emplace();
  if (!listed && ctx.Done()) return Cancelled("no snapshot was written");
  if (!listed) return Fail("cannot list the store's snapshots: {}", listed.error());
  if (!listed->empty()) {
    o.parent = backup::ParentInStore(*t->store, *t->cipher, listed->back().name);
    o.on_parent_unread = [](const base::Error& err) {
      std::fprintf(stderr, "tarnex-backup: the last snapshot does not open (%s): reading all\n",
                   err.Text().c_str());
    };
  }
  auto made = backup::Run(ctx, std::move(o));
  if (!made && ctx.Done()) return Cancelled("no snapshot was written; the store keeps what it held");
  if (!made) return Fail("{}", made.error());
  for (const auto& skip : made->skips) {
    std::fprintf(stderr, "skipped %s: %s\n", skip.path.c_str(), skip.reason.c_str());
  }
  std::printf("snapshot %s: %ld files, %s, %s new, %ld skipped, in %s\n", made->name.c_str(),
              static_cast<long>(made->files), Size(made->bytes).c_str(),
              Size(made->new_bytes).c_str(), static_cast<long>(made->skipped),
              base::FormatDuration(made->duration).c_str());
  if (made->alert) {
    for (const auto& reason : made->alert->reasons) std::printf("alert: %s\n", reason.c_str());
  }
  return 0;
}

int ListCommand(const Args& args) {
  auto t = Open(args, false);
  if (!t) return Fail("{}", t.error());
  auto summaries = ReadSummaries(StopContext(), *t);
  if (!summaries) return Fail("{}", summaries.error());
  for (auto it = summaries->read.rbegin(); it != summaries->read.rend(); ++it) {
    std::printf("%s  %s  %ld files  %s  %s new  %ld skipped%s\n", it->name.c_str(),
                base::FormatTime(it->time.at, it->time.offset).c_str(),
                static_cast<long>(it->files), Size(it->bytes).c_str(), Size(it->new_bytes).c_str(),
                static_cast<long>(it->skipped),
                it->alert ? ("  alert: " + it->alert->level).c_str() : "");
  }
  for (const auto& err : summaries->damaged) {
    std::fprintf(stderr, "tarnex-backup: cannot read %s\n", err.Text().c_str());
  }
  return summaries->damaged.empty() ? 0 : 1;
}

int RestoreCommand(const Args& args) {
  auto t = Open(args, false);
  if (!t) return Fail("{}", t.error());
  const base::Context& ctx = StopContext();
  auto chosen = ChooseManifest(ctx, *t, args);
  if (!chosen) return Fail("{}", chosen.error());
  backup::RestoreOptions o{.store = t->store,
                           .cipher = &*t->cipher,
                           .manifest = &chosen->manifest,
                           .paths = RecordedPaths(chosen->manifest, args.rest),
                           .destination = Absolute(args.Get("--dest"))};
  auto workers = Workers(args);
  if (!workers) return Fail("{}", workers.error());
  o.workers = *workers;
  if (args.Has("--progress")) o.on_progress = PrintProgress;
  backup::Restored done = backup::Restore(ctx, o);
  for (const auto& e : done.result.errors) {
    std::fprintf(stderr, "not restored %s: %s\n", e.path.c_str(), e.reason.c_str());
  }
  if (done.err && ctx.Done()) return Cancelled("the files restored so far stay");
  if (done.err) return Fail("{}", *done.err);
  std::printf("restored %ld files, %s, from %s\n", static_cast<long>(done.result.files),
              Size(done.result.bytes).c_str(), chosen->name.c_str());
  return done.result.errors.empty() ? 0 : 1;
}

int PruneCommand(const Args& args) {
  auto t = Open(args, false);
  if (!t) return Fail("{}", t.error());
  const base::Context& ctx = StopContext();
  auto acked = ReadAcked(t->key_path);
  if (!acked) return Fail("{}", acked.error());
  const backup::Housekept done = backup::Housekeep(ctx, *t->store, *t->cipher,
                                                   base::RealClock().Now(), {.acked = *acked});
  const auto& r = done.result;
  std::printf("dropped %ld snapshots, %ld locked; removed %ld chunks, %s%s\n",
              static_cast<long>(r.dropped), static_cast<long>(r.locked),
              static_cast<long>(r.chunks), Size(r.freed).c_str(),
              r.paused ? "; paused: the newest snapshot carries a ransomware alert" : "");
  if (done.err && ctx.Done()) return Cancelled("the snapshots and chunks dropped so far are gone");
  if (done.err) return Fail("{}", *done.err);
  return 0;
}

int FilesCommand(const Args& args) {
  auto t = Open(args, false);
  if (!t) return Fail("{}", t.error());
  auto chosen = ChooseManifest(StopContext(), *t, args);
  if (!chosen) return Fail("{}", chosen.error());
  const auto paths = RecordedPaths(chosen->manifest, args.rest);
  const auto entries = chosen->manifest.Select(paths);
  if (entries.empty() && !paths.empty()) {
    return Fail("nothing in snapshot {} matches the chosen paths", chosen->name);
  }
  for (const backup::Entry* e : entries) {
    const base::Time at{std::chrono::nanoseconds(e->mod_time)};
    // One name a line, as a shell hands it back to restore.
    std::printf("%s %04o %12ld  %s  %s\n", e->dir ? "d" : "-", e->mode & 07777,
                static_cast<long>(e->size), e->dir ? "-" : base::FormatTime(at).c_str(),
                Listed(backup::SystemPath(e->path)).c_str());
  }
  return 0;
}

int AckCommand(const Args& args) {
  auto t = Open(args, false);
  if (!t) return Fail("{}", t.error());
  const base::Context& ctx = StopContext();
  auto name = ChosenSnapshot(ctx, *t, args);
  if (!name) return Fail("{}", name.error());
  auto summaries = ReadSummaries(ctx, *t);
  if (!summaries) return Fail("{}", summaries.error());
  const auto it = std::find_if(summaries->read.begin(), summaries->read.end(),
                               [&](const backup::Snapshot& s) { return s.name == *name; });
  if (it == summaries->read.end()) return Fail("no snapshot {} in the store", *name);
  if (!it->alert || !it->alert->Ransomware()) {
    return Fail("snapshot {} carries no ransomware alert", *name);
  }
  auto acked = ReadAcked(t->key_path);
  if (!acked) return Fail("{}", acked.error());
  const std::string& first = it->alert->first;
  if (std::find(acked->begin(), acked->end(), first) == acked->end()) acked->push_back(first);
  std::string text;
  for (const auto& a : *acked) text += a + "\n";
  if (auto r = base::WriteFileAtomic(AckedPath(t->key_path), text, 0600); !r) {
    return Fail("{}", r.error());
  }
  std::printf("the alert first seen in %s is yours: later backups no longer carry it and "
              "prune forgets its snapshots by the rules\n",
              first.c_str());
  return 0;
}

int CheckCommand(const Args& args) {
  auto t = Open(args, false);
  if (!t) return Fail("{}", t.error());
  const base::Context& ctx = StopContext();
  // A damaged chunk leaves the store (a folder or another node's), so that the next backup
  // stores its content anew.
  backup::CheckOptions o{.read_data = args.Has("--read-data"), .repair = true};
  if (args.Has("--progress")) o.on_progress = PrintProgress;
  auto report = backup::Check(ctx, *t->store, *t->cipher, o);
  if (!report && ctx.Done()) return Cancelled("the check was not finished");
  if (!report) return Fail("{}", report.error());
  for (const auto& p : report->problems) {
    std::printf("damaged: %s: %s\n", p.what.c_str(), p.reason.c_str());
    for (const auto& name : p.snapshots) std::printf("  used by snapshot %s\n", name.c_str());
  }
  std::printf("checked %ld snapshots and %ld chunks%s: %s\n", static_cast<long>(report->snapshots),
              static_cast<long>(report->chunks),
              o.read_data ? fmt::format(", {} of them read", report->read).c_str() : "",
              report->problems.empty() ? "no damage found"
                                       : fmt::format("{} problems", report->problems.size()).c_str());
  return report->problems.empty() ? 0 : 1;
}

int ServeCommand(const Args& args) {
  const std::string root = Absolute(args.Get("--root"));
  if (root.empty()) return Fail("serve needs --root, the folder that keeps the backups");
  // Callers by address: ADDR=ID[:NAME].
  struct Device {
    uint32_t id;
    std::string name;
  };
  std::map<std::string, Device> devices;
  if (auto it = args.options.find("--allow"); it != args.options.end()) {
    for (const auto& allow : it->second) {
      const size_t eq = allow.find('=');
      if (eq == std::string::npos) return Fail("--allow needs ADDR=ID[:NAME], not {:?}", allow);
      const std::string rest = allow.substr(eq + 1);
      const size_t colon = rest.find(':');
      auto id = ParseID(rest.substr(0, colon));
      if (!id) return Fail("{}", id.error());
      devices[allow.substr(0, eq)] = {
          *id, colon == std::string::npos ? "device" : rest.substr(colon + 1)};
    }
  }
  auto lock_days = ParseInt("--lock-days", args.Get("--lock-days", "0"));
  if (!lock_days) return Fail("{}", lock_days.error());
  const int days = *lock_days == 0 ? 14 : std::min(*lock_days, 365);
  backup::Server server({.root = root,
                         .auth = [&devices](const backup::StoreRequest& req,
                                            uint32_t id) -> std::optional<std::string> {
                           const auto it = devices.find(req.remote);
                           if (it == devices.end() || (id != 0 && it->second.id != id)) {
                             return std::nullopt;
                           }
                           return it->second.name;
                         },
                         .log = StderrLog()});
  server.SetLock(std::chrono::hours(24) * std::max(days, 0));
  // Only where asked: the store belongs on the mesh address, not on every address there is.
  const std::string listen = args.Get("--listen");
  if (listen.empty()) {
    return Fail("serve needs --listen ADDR:PORT, such as the mesh address and port {}",
                backup::kStorePort);
  }
  auto listener = TCPListener::Listen(listen);
  if (!listener) return Fail("{}", listener.error());
  const base::Context& ctx = StopContext();
  std::fprintf(stderr,
               "backup store: keeping other devices' backups in %s, listening on %s, "
               "locked for %d days\n",
               root.c_str(), (*listener)->Addr().c_str(), std::max(days, 0));
  server.Serve(ctx, [&](const base::Context& c) { return (*listener)->Accept(c); });
  return 0;
}

}  // namespace tarn::tools
