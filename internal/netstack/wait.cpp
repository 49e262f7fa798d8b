/*
 * Gives a failed wait an error to return, whatever its context holds.
 */
#include "internal/netstack/wait.h"

namespace tarn::netstack::detail {

base::Error ContextError(const base::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return base::Error(base::ErrCanceled);
}

}  // namespace tarn::netstack::detail
