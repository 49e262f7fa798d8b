// The process's limit on open descriptors, which bounds how many connections a server can
// hold. Safe from any thread.
#pragma once

#include <cstddef>

namespace tarn::httpserve {

// The limit in force (the soft one); a large number when there is none.
size_t DescriptorLimit();
// Raises the soft limit to the hard one, as far as the system lets the process; the limit
// then in force.
size_t RaiseDescriptorLimit();

}  // namespace tarn::httpserve
