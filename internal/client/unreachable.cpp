/*
 * Judges an error by its status code if it carries one, otherwise by its kind.
 */
#include "internal/client/unreachable.h"

#include "internal/base/context.h"
#include "internal/control/errors.h"
#include "internal/control/http_client.h"

namespace tarn::client {

bool Unreachable(const base::Error& err) {
  if (const auto* status = base::As<control::StatusError>(err)) {
    // A 404 gives false here and never reaches the kind checks below.
    return status->code >= 500 || status->code == 429;
  }
  return base::Is(err, control::ErrNetwork) || base::Is(err, base::ErrDeadlineExceeded) ||
         base::Is(err, base::ErrCanceled);
}

}  // namespace tarn::client
