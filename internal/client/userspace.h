// User-space mode: the mesh runs on the user-space adapter with its own TCP/IP stack (no
// privileges, no system interface, no system network settings), and TCP on mesh addresses
// goes through that stack. Used by the command line's up and by the service host.
//
// Thread-safety: the hooks it installs may be called from any task; the stack they use is
// the one of the adapter made last, swapped atomically.
#pragma once

#include "internal/client/config.h"

namespace tarn::client {

// The error of a dial or listen on the mesh before the user-space adapter exists.
inline constexpr base::ErrorKind ErrNetworkNotUp{"network not up"};

// Sets skip_netcfg and the adapter, listen and dial hooks of the Config.
void ApplyUserspace(Config& cfg);

}  // namespace tarn::client
