#include "internal/client/backup/report.h"

#include <algorithm>

namespace tarn::client {

std::optional<control::BackupReport> BackupReportOf(const State& st) {
  if (!st.backup.enabled) return std::nullopt;
  control::BackupReport r{.target = st.backup.target, .local = st.backup.local};
  if (const auto& last = st.last_backup) {
    r.time = last->time;
    r.ok = last->ok;
    r.error = last->error;
    r.files = last->files;
    r.bytes = last->bytes;
    r.checked = last->checked;
    r.lock_days = last->lock_days;
  }
  // Any other alert (an antivirus finding) is reported as it is; a ransomware alert only
  // while it is open, so an acknowledged one leaves the report.
  const auto& last = st.last_backup;
  const backup::Alert* alert = last && last->alert && !last->alert->Ransomware()
                                   ? &*last->alert
                                   : OpenAlert(st);
  if (alert != nullptr) {
    r.alert = alert->level;
    r.alert_since = alert->since;
    r.alert_reasons = alert->reasons;
  }
  return r;
}

const backup::Alert* OpenAlert(const State& st) {
  if (!st.last_backup || !st.last_backup->alert) return nullptr;
  const backup::Alert& alert = *st.last_backup->alert;
  if (!alert.Ransomware() || std::ranges::find(st.backup.acked, alert.first) != st.backup.acked.end()) {
    return nullptr;
  }
  return &alert;
}

}  // namespace tarn::client
