// The one-line summaries of the status record that status and the feature commands print:
// the public server and via. Pure functions; safe from any thread.
#pragma once

#include <string>

#include "internal/base/time.h"
#include "internal/client/status.h"

namespace tarn::cli {

// "public server: off (normal internet connection)", or the place and how its tunnel is.
std::string ExitLine(const client::Status& st, base::Time now);

// "network: this PC's own internet connection", or the device whose network this PC uses.
std::string ViaLine(const client::Status& st, base::Time now);

}  // namespace tarn::cli
