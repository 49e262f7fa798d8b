#include "tools/backup/commands.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "internal/backup/dir_store.h"
#include "internal/backup/http_store.h"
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

// What a command works on: the store, the device, and the key's cipher.
struct Target {
  std::unique_ptr<Store> owned;
  std::shared_ptr<backup::HTTPStore> remote;
  Store* store = nullptr;
  std::string local_base;  // a folder store's base folder, which no backup takes in
  uint32_t id = 1;
  std::string device;
  std::optional<Cipher> cipher;
};

base::Result<Target> Open(const Args& args, bool create) {
  Target t;
  if (args.Has("--id")) {
    auto id = ParseID(args.Get("--id"));
    if (!id) return base::Fail(id.error());
    t.id = *id;
  }
  t.device = args.Get("--device", HostName());
  auto key = ReadKey(args.Get("--key"));
  if (!key) return base::Fail(key.error());
  t.cipher.emplace(*key);
  const std::string store = args.Get("--store");
  if (store.empty()) return base::Fail(base::Error("--store names a folder or a store's URL"));
  if (store.starts_with("http://")) {
    auto client = std::make_shared<backup::HTTPClient>(DialTCP);
    t.remote = backup::NewHTTPStore(store, t.id, std::move(client));
    t.store = t.remote.get();
    return t;
  }
  auto local =
      backup::OpenLocal(store, t.id, t.device, create, {.log = StderrLog(), .flush_behind = true});
  if (!local && base::Is(local.error(), backup::ErrNotFound)) {
    return base::Fail(base::Errorf("{} holds no backups of device {}", store, t.id));
  }
  if (!local) return base::Fail(local.error());
  t.local_base = std::filesystem::absolute(store).string();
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
  auto key = backup::NewKey();
  if (!key) return Fail("{}", key.error());
  if (auto r = base::WriteFileAtomic(args.rest[0], key->String() + "\n", 0600); !r) {
    return Fail("{}", r.error());
  }
  return 0;
}

int BackupCommand(const Args& args) {
  if (args.rest.empty()) return Fail("backup needs at least one folder");
  auto t = Open(args, true);
  if (!t) return Fail("{}", t.error());
  const base::Context& ctx = StopContext();
  backup::Options o{.store = t->store, .cipher = &*t->cipher};
  for (const auto& root : args.rest) o.roots.push_back(std::filesystem::absolute(root).string());
  if (auto it = args.options.find("--exclude"); it != args.options.end()) o.exclude = it->second;
  if (!t->local_base.empty()) o.skip_dirs = {t->local_base};
  o.device = t->device;
  o.device_id = t->id;
  auto workers = Workers(args);
  if (!workers) return Fail("{}", workers.error());
  o.workers = *workers;
  if (args.Has("--progress")) o.on_progress = PrintProgress;
  // The newest snapshot is the parent: its unchanged files are not read again.
  std::optional<backup::Manifest> parent;
  if (auto listed = t->store->Snapshots(ctx); listed && !listed->empty()) {
    if (auto m = Manifest(ctx, *t, listed->back().name)) {
      parent = std::move(*m);
    } else {
      std::fprintf(stderr, "tarnex-backup: the last snapshot does not open (%s): reading all\n",
                   m.error().Text().c_str());
    }
  }
  if (parent) o.parent = &*parent;
  auto made = backup::Run(ctx, o);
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
  std::string name = args.Get("--snapshot");
  if (name.empty()) {
    auto listed = t->store->Snapshots(ctx);
    if (!listed) return Fail("{}", listed.error());
    if (listed->empty()) return Fail("the store holds no snapshot of device {}", t->id);
    name = listed->back().name;
  }
  auto manifest = Manifest(ctx, *t, name);
  if (!manifest) return Fail("{}", manifest.error());
  backup::RestoreOptions o{.store = t->store,
                           .cipher = &*t->cipher,
                           .manifest = &*manifest,
                           .paths = args.rest,
                           .destination = args.Get("--dest")};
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
              Size(done.result.bytes).c_str(), name.c_str());
  return done.result.errors.empty() ? 0 : 1;
}

int PruneCommand(const Args& args) {
  auto t = Open(args, false);
  if (!t) return Fail("{}", t.error());
  const base::Context& ctx = StopContext();
  const backup::Housekept done =
      backup::Housekeep(ctx, *t->store, *t->cipher, base::RealClock().Now(), backup::Policy{});
  const auto& r = done.result;
  std::printf("dropped %ld snapshots, %ld locked; removed %ld chunks, %s%s\n",
              static_cast<long>(r.dropped), static_cast<long>(r.locked),
              static_cast<long>(r.chunks), Size(r.freed).c_str(),
              r.paused ? "; paused: the newest snapshot carries a ransomware alert" : "");
  if (done.err && ctx.Done()) return Cancelled("the snapshots and chunks dropped so far are gone");
  if (done.err) return Fail("{}", *done.err);
  return 0;
}

int ServeCommand(const Args& args) {
  const std::string root = args.Get("--root");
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
