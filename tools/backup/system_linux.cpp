/*
 * Asks the kernel for the CPU affinity and reads the machine id from disk, falling back to 1 or an
 * empty string instead of reporting an error.
 */
#include <sched.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "tools/backup/system.h"

namespace tarn::tools {

int AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

std::string MachineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = base::ReadFileIfExists(path);
    // A missing, unreadable or blank file sends the loop on to the next path.
    if (text && *text && !base::TrimSpace(**text).empty()) {
      return std::string(base::TrimSpace(**text));
    }
  }
  return "";
}

}  // namespace tarn::tools
