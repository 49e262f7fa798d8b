// The errors of the daemon that features give back too, so that every caller can tell them
// apart with base::Is whichever part of the service refused.
#pragma once

#include "internal/base/error.h"

namespace tarn::client {

// The error of every action that needs an identity while the PC has none.
inline constexpr base::ErrorKind ErrNotLoggedIn{
    "not logged in: run \"tarnex login --server URL --email E\" to sign in with your account"};
// A stopped daemon is final: nothing starts or comes up again.
inline constexpr base::ErrorKind ErrStopped{"daemon: stopped"};
// The local API that the settings name cannot be served: a daemon without it is out of reach
// of the command line, the tray and the window program, so it does not run.
inline constexpr base::ErrorKind ErrNoLocalAPI{"local API unavailable"};

}  // namespace tarn::client
