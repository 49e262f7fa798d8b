// Backups are not part of this build: status shows no backup line.
#include "cmd/tarnex/backup_line.h"

namespace tarn::cli {

std::optional<std::string> BackupStatusLine(const client::Local&, base::Time) { return {}; }

}  // namespace tarn::cli
