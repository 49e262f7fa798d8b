/*
 * Reads the soft limit on descriptors and raises it to the hard one, answering 1024 when getrlimit
 * fails.
 */
#include <sys/resource.h>

#include <limits>

#include "internal/httpserve/descriptor_limit.h"

namespace tarn::httpserve {
namespace {

size_t Soft(const rlimit& lim) {
  if (lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<int>::max();
  return static_cast<size_t>(lim.rlim_cur);
}

}  // namespace

size_t DescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  return Soft(lim);
}

size_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // The raised value is reported only if setrlimit took it; otherwise the old soft limit stands.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return Soft(lim);
}

}  // namespace tarn::httpserve
