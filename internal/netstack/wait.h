// Context helpers of the package's waits. Package-internal.
#pragma once

#include "internal/base/context.h"
#include "internal/base/wait.h"

namespace tarn::netstack::detail {

using base::WaitUntil;

// The context's error, or ErrCanceled when it has none.
base::Error ContextError(const base::Context& ctx);

}  // namespace tarn::netstack::detail
