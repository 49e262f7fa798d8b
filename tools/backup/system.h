// What tarnex-backup asks of the system beyond files and sockets.
#pragma once

namespace tarn::tools {

// The processors this program may run on (its affinity), at least 1.
int AvailableCores();

}  // namespace tarn::tools
