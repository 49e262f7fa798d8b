// Whether a failed sync means that the control server could not be reached: the failures the
// user is told about only after they have lasted a while. A pure function; safe from any
// thread.
#pragma once

#include "internal/base/error.h"

namespace tarn::client {

// A StatusError of 500 or more, or 429; without one, a network failure (no connection, no
// reply, the time limit, a cancelled request).
bool Unreachable(const base::Error& err);

}  // namespace tarn::client
