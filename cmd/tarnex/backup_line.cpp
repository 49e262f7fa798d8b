/*
 * Turns one backup record into one line by testing its conditions in turn and returning at the
 * first that holds. Place supplies the destination for the lines that name one. BackupStatusLine
 * makes the request and passes the record on only when backups are enabled, so "backup: off" comes
 * from direct calls of BackupLine.
 */
#include "cmd/tarnex/backup_line.h"

#include <fmt/format.h>

#include "cmd/tarnex/text_forms.h"

namespace tarn::cli {
namespace {

// The folder, else the name of the target device (the last entry that matches),
// else its id.
std::string Place(const client::BackupView& v) {
  if (!v.local.empty()) return v.local;
  std::string name;
  if (v.targets) {
    for (const client::TargetView& t : *v.targets) {
      if (t.id == v.target) name = t.name;
    }
  }
  // A matching entry whose name is empty also ends here: target 7 then reads "device 7".
  return name.empty() ? fmt::format("device {}", v.target) : name;
}

}  // namespace

std::string BackupLine(const client::BackupView& v, base::Time now) {
  if (!v.enabled) return "backup: off";
  const std::string place = Place(v);
  // Order matters: a running backup hides a local error, and a local error hides the last result,
  // even a good one.
  if (v.running)
    return fmt::format("backup: to {} — running ({})", place, v.running->progress.phase);
  if (!v.local_error.empty())
    return fmt::format("backup: to {} — waiting: {}", place, v.local_error);
  if (v.last && v.last->ok) {
    return fmt::format("backup: to {} — ok {} ago, {} files, {}, {} skipped; next {}", place,
                       SpanMinutes(now - v.last->time), v.last->files, Human(v.last->bytes),
                       v.last->skipped, LocalComing(v.next, now));
  }
  if (v.last) {
    return fmt::format("backup: to {} — failed {} ago: {} (retrying {})", place,
                       SpanMinutes(now - v.last->time), v.last->error, LocalComing(v.next, now));
  }
  return fmt::format("backup: to {} — waiting for the first run", place);
}

std::optional<std::string> BackupStatusLine(const client::Local& local, base::Time now) {
  auto view = local.Backup();
  if (!view || !view->enabled) return {};
  return BackupLine(*view, now);
}

}  // namespace tarn::cli
