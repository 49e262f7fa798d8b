// Where the service keeps its state on this system when no folder is configured. Stateless.
#pragma once

#include <string>

namespace tarn::client {

// The system's folder for the service's state (its owner-only files live here).
std::string SystemStateDir();

}  // namespace tarn::client
