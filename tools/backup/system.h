// What tarnex-backup asks of the system beyond files and sockets.
#pragma once

#include <string>

namespace tarn::tools {

// The processors this program may run on (its affinity), at least 1.
int AvailableCores();

// This machine's own lasting identity (the system's machine id), or empty when it has none.
std::string MachineID();

}  // namespace tarn::tools
