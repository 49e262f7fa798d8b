// For tests: the background context under a short name, for the many calls that take one
// and that no test cancels.
#pragma once

#include "internal/base/context.h"

namespace tarn::base::testing {

inline Context Bg() { return Context::Background(); }

}  // namespace tarn::base::testing
