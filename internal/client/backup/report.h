// What the sync and the status take of the backup feature's records in the State: the report
// every map request carries while backup is on, and the ransomware alert nobody has cleared
// yet. Pure functions over a State the caller holds under the state lock or as a copy.
#pragma once

#include <optional>

#include "internal/backup/records.h"
#include "internal/client/state.h"
#include "internal/control/backup.h"

namespace tarn::client {

// None while backup is off.
std::optional<control::BackupReport> BackupReportOf(const State& st);

// The last backup's ransomware alert unless it was acknowledged; null otherwise.
const backup::Alert* OpenAlert(const State& st);

}  // namespace tarn::client
