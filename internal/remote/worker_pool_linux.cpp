#include <sched.h>

#include <algorithm>

#include "internal/remote/worker_pool.h"

namespace tarn::remote {

// The affinity mask, not the machine's count: a process held to one core (taskset, a
// container's CPU set) gains nothing from more threads.
int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace tarn::remote
