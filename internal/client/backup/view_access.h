// What the backup view shows an account other than the administrator's: no path that lies in
// a place that account cannot reach (a root-only folder and what is inside it), nor a name it
// could not have listed (one below a folder it may only pass through). The settings
// themselves (the chosen folders) stay, so that a view saved back changes nothing.
#pragma once

#include <optional>

#include "internal/client/localapi/backup_view.h"
#include "internal/client/localapi/caller.h"

namespace tarn::client {

// Leaves out of the view every path the caller could not reach, unless the caller is the
// administrator or the service, who see everything.
void HideUnreachable(BackupView& view, const Caller& caller);

}  // namespace tarn::client
