// tarnex backup: how this PC's backups go, a backup started now, the snapshots
// of a device and a restore started from one of them, through the service.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "cmd/tarnex/backup_line.h"
#include "cmd/tarnex/backup_text.h"
#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/local_command.h"
#include "cmd/tarnex/text_forms.h"
#include "internal/base/clock.h"
#include "internal/base/strings.h"

namespace tarn::cli {
namespace {

// Both refusals in RestoreRequestOf answer with this text: no snapshot named, or a --to with no
// folder after it.
constexpr std::string_view kRestoreUsage =
    "usage: tarnex backup restore SNAPSHOT [PATH...] [--to DIR]";

// "listening", else the store's error, else that it waits for the network.
std::string_view StoreState(const client::StoreView& s) {
  // The order decides: a listening store hides an error that is still set. The result may point
  // into s.error, so it must not outlive the view it came from.
  if (s.listening) return "listening";
  if (!s.error.empty()) return s.error;
  return "waiting for the network";
}

// The first of the files a restore left out, after how many there were.
std::string FirstOf(const std::vector<backup::Skip>& skips) {
  // front() needs at least one entry, so callers test for an empty list first. The leading space
  // lets the text follow a count directly.
  return fmt::format(" (first: {} — {})", skips.front().path, skips.front().reason);
}

// How the running or the last restore goes: its progress, or what it put back and where.
std::string RestoreLine(const client::RestoreView& r, std::string_view scanner) {
  const std::string where = r.dest.empty() ? "to their original places" : "into " + r.dest;
  const backup::Progress& p = r.progress;
  // Has to come before the plain running branch, which is true in this phase too and would report
  // files still being written.
  if (r.running && p.phase == "checking") {
    return fmt::format("restore: {} is checking the {} restored files before they are put back\n",
                       scanner, p.files);
  }
  if (r.running) {
    return fmt::format("restore: restoring {} {}, {} of {} written\n",
                       base::Counted(p.files, "file", "files"), where, Human(p.done),
                       Human(p.bytes));
  }
  // An error hides any result beside it. With no run, no error and no result the line is empty,
  // and BackupText then adds nothing.
  if (!r.error.empty()) return fmt::format("last restore: failed: {}\n", r.error);
  if (!r.result) return "";
  const backup::RestoreResult& done = *r.result;
  const std::string files = base::Counted(done.files, "file", "files");
  std::string out = fmt::format("last restore: {} ({}) {}", files, Human(done.bytes), where);
  if (done.scanned) out += fmt::format(", checked by {}", scanner);
  // Held back files and write errors are counted apart, and one restore can show both. Two held
  // files give "; 2 held back (first: PATH — REASON)".
  if (!done.held.empty()) {
    out += fmt::format("; {} held back{}", done.held.size(), FirstOf(done.held));
  }
  if (!done.errors.empty()) {
    out += fmt::format("; {} could not be written{}", done.errors.size(), FirstOf(done.errors));
  }
  return out + "\n";
}

}  // namespace

// Puts BackupLine's summary first and then adds a line for each part that has something to tell.
// Each part tests its own state, so the store, a running job or a restore shows even when this
// PC's own backups are off. The caller passes the time in, which lets tests fix it.
std::string BackupText(const client::BackupView& v, base::Time now) {
  std::string out = BackupLine(v, now) + "\n";
  if (v.enabled) {
    // Stands in for an absent folder list. It needs a name because fmt::join refers to the range
    // instead of copying it, so the vector has to live until format returns.
    const std::vector<std::string> none;
    out += fmt::format("folders: {}\nevery: {}\n", fmt::join(v.folders ? *v.folders : none, "; "),
                       v.every);
  }
  if (v.store.enabled) {
    out += fmt::format("keeping other devices' backups in {} ({}, {})\n", v.store.path,
                       StoreState(v.store), base::Counted(v.store.sources, "device", "devices"));
  }
  // The damage list comes with the last backup's result, so it is shown even if the store above is
  // disabled. The count covers the whole list, but just its first entry is quoted.
  if (v.last && !v.last->store_damage.empty()) {
    out += fmt::format("the store's check on {} found {}: {}\n", LocalISO(v.last->store_checked),
                       base::Counted(static_cast<int64_t>(v.last->store_damage.size()), "problem",
                                     "problems"),
                       v.last->store_damage.front());
  }
  if (v.running) {
    const backup::Progress& p = v.running->progress;
    out += fmt::format("running: {} {} files, {} of {} read, {} sent\n", p.phase, p.files,
                       Human(p.done), Human(p.bytes), Human(p.sent));
  }
  if (v.restore) out += RestoreLine(*v.restore, v.scanner.empty() ? "the antivirus" : v.scanner);
  return out;
}

// Rows go out in the order given, with tabs between the cells for Table to line up. A new column
// needs its cell in both the header and the row format.
std::string SnapshotTable(const std::vector<backup::Snapshot>& snapshots) {
  std::vector<std::string> rows{"SNAPSHOT\tTIME\tFILES\tSIZE\tNEW\tSKIPPED"};
  for (const backup::Snapshot& s : snapshots) {
    rows.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\t{}", s.name, LocalISO(s.time.at), s.files,
                               Human(s.bytes), Human(s.new_bytes), s.skipped));
  }
  if (snapshots.empty()) rows.emplace_back("(no snapshots yet)");
  return Table(rows);
}

base::Result<client::RestoreRequest> RestoreRequestOf(const std::vector<std::string>& words,
                                                      uint32_t source, std::string dest) {
  // empty() is tested first because front() on an empty list is undefined. An empty first word is
  // refused like a missing one.
  if (words.empty() || words.front().empty()) {
    return base::Fail(UsageError(std::string(kRestoreUsage)));
  }
  client::RestoreRequest request{.source = source, .snapshot = words.front(), .scan = false};
  // --to DIR may also follow the paths, as the usage line shows it.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The word after --to is consumed by ++i, so it does not also become a path. "snap-1 Documents
    // --to /srv/out" gives one path and the destination /srv/out. A later --to replaces an earlier
    // one, and also the dest passed in.
    if (w == "--to" || w == "-to") {
      if (i + 1 == words.size()) return base::Fail(UsageError(std::string(kRestoreUsage)));
      dest = words[++i];
    } else if (w.starts_with("--to=") || w.starts_with("-to=")) {
      // Cuts at the first '=', so a folder with another one in its name stays whole: "--to=/a=b"
      // gives "/a=b".
      dest = w.substr(w.find('=') + 1);
    } else {
      request.paths.push_back(w);
    }
  }
  request.dest = std::move(dest);
  return request;
}

// Options are declared before Parse, which fills to and source through their pointers. The checks
// on options and words come before the first call to the service, so a mistyped command starts
// nothing.
base::Result<void> Backup(std::span<const std::string> args) {
  LocalCommand cmd("backup");
  std::string to;
  int64_t source = 0;
  cmd.Flags().String("to", &to, "restore into this folder instead of the original place");
  cmd.Flags().Int("source", &source,
                  "device id whose backups to list or restore (default: this PC)");
  if (auto r = cmd.Parse(args); !r) return r;
  // source is read as 64 bits so that this test sees the number as typed. Cast first, 4294967296
  // would become 0, the default that means this PC, and -1 would become 4294967295.
  if (source < 0 || source > std::numeric_limits<uint32_t>::max()) {
    return base::Fail(cmd.Flags().Refuse(
        fmt::format("invalid value \"{}\" for option --source: not a device id", source)));
  }
  const auto source_id = static_cast<uint32_t>(source);
  const client::Local& local = cmd.Local();
  const std::string word = cmd.Word(0);
  // restore takes any number of paths, so its words are left to RestoreRequestOf. The other
  // commands allow no second word.
  if (word != "restore") {
    if (auto r = cmd.Takes(1); !r) return r;
  }
  if (word.empty()) {
    auto view = local.Backup();
    if (!view) return base::Fail(NotRunning(view.error()));
    return WriteStdout(BackupText(*view, base::RealClock().Now()));
  }
  if (word == "now") {
    if (auto r = local.BackupNow(); !r) return r;
    return WriteStdout("backup started; watch it with: tarnex backup\n");
  }
  if (word == "snapshots") {
    auto snapshots = local.BackupSnapshots(source_id);
    if (!snapshots) return base::Fail(snapshots.error());
    return WriteStdout(SnapshotTable(*snapshots));
  }
  if (word == "restore") {
    // begin() + 1 is valid because word 0 is "restore" here. With nothing after it the list is
    // empty, and RestoreRequestOf refuses that with the usage text.
    const std::vector<std::string> rest(cmd.Words().begin() + 1, cmd.Words().end());
    auto request = RestoreRequestOf(rest, source_id, to);
    if (!request) return base::Fail(request.error());
    if (auto r = local.BackupRestore(*request); !r) return r;
    return WriteStdout("restore started; watch it with: tarnex backup\n");
  }
  // {:?} prints the word quoted and escaped. Commands match by exact case, so "Now" ends up here.
  return base::Fail(
      UsageError(fmt::format("unknown backup command {:?} (use now, snapshots or restore)", word)));
}

}  // namespace tarn::cli
