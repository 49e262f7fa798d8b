// The backup summary line that status prints when backups are on, read from the service's
// GET /backup. A failed read prints nothing: it is no error of status.
#pragma once

#include <optional>
#include <string>

#include "internal/base/time.h"
#include "internal/client/local_api_client.h"

namespace tarn::cli {

// The line, or nothing when backups are off or the service did not answer.
std::optional<std::string> BackupStatusLine(const client::Local& local, base::Time now);

}  // namespace tarn::cli
