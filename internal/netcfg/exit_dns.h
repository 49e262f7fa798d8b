// Takes the DNS servers off an adapter before it goes away. Where the servers live in a file
// rather than on the adapter (the Linux stand-in), closing the adapter alone would leave its
// servers behind, so the public-server tunnel clears them on every way down. Safe from any
// thread; blocks while netsh runs.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netcfg/netsh.h"

namespace tarn::netcfg {

// Leaves the named adapter with no DNS servers; netsh's failure names the command.
base::Result<void> ClearDNS(const base::Context& ctx, Netsh& netsh, std::string_view name);

}  // namespace tarn::netcfg
