// tarnex update [check | install | auto on|off]: shows and drives the service's in-app updates
// through the local API. Not thread-safe: run by the program's main task.
#pragma once

#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/client/status.h"

namespace tarn::cli {

base::Result<void> UpdateCommand(std::span<const std::string> args);

// The update lines for the view at `now`, each ending in a line feed.
std::string UpdateLines(const client::UpdateStatus& u, base::Time now);

}  // namespace tarn::cli
