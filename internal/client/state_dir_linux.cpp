#include "internal/client/state_dir.h"

namespace tarn::client {

// The folder for a system service's persistent state on Linux.
std::string SystemStateDir() { return "/var/lib/nexlor-tarn"; }

}  // namespace tarn::client
