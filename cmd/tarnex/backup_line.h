// The one-line backup summary that status and backup print: where the backups
// go and how the last or running one went. BackupLine is a pure function (times
// in the local zone); BackupStatusLine makes one request of its own.
#pragma once

#include <optional>
#include <string>

#include "internal/base/time.h"
#include "internal/client/localapi/backup_view.h"
#include "internal/client/localapi/client.h"

namespace tarn::cli {

// "backup: off", or "backup: to <place> — <how it goes>", without a line break.
std::string BackupLine(const client::BackupView& v, base::Time now);

// The line from the service's GET /backup, or nothing when backups are off or
// the service did not answer: a failed read is no error of status.
std::optional<std::string> BackupStatusLine(const client::Local& local, base::Time now);

}  // namespace tarn::cli
