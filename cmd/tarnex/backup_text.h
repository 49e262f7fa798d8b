// What backup prints and sends, built from the records of the service's backup
// routes, so the command writes its text in one piece and its words are checked
// before any request. Pure functions (times in the local zone); safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/backup/snapshot.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/client/localapi/backup_view.h"
#include "internal/client/localapi/records.h"

namespace tarn::cli {

// The summary line, the folders and how often, this PC's store for other
// devices, the running backup's progress and the running or last restore.
std::string BackupText(const client::BackupView& v, base::Time now);

// The snapshots in the order given (newest first), or the header and "(no
// snapshots yet)".
std::string SnapshotTable(const std::vector<backup::Snapshot>& snapshots);

// The restore that "backup restore SNAPSHOT [PATH...]" asks for: `words` start
// after "restore"; --to DIR among them (after the snapshot name) overrides
// `dest`. The paths and the destination are taken as typed: the service checks
// them.
base::Result<client::RestoreRequest> RestoreRequestOf(const std::vector<std::string>& words,
                                                      uint32_t source, std::string dest);

}  // namespace tarn::cli
