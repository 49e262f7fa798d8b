// The HTTP face of the vault service: the routes under /api/v1/vault that the password
// manager's scripts call straight from the page. The local web page runs on a loopback origin
// of its own, so these routes answer cross-origin requests and their preflights from loopback
// origins (any port) and from the server's own origin, and refuse every other origin.
// The handlers may run on several threads at once; the store serialises what it must.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "tools/control/router.h"
#include "tools/control/vault_store.h"

namespace tarn::controlserver {

inline constexpr std::string_view kVaultPrefix = "/api/v1/vault";

// Tries of a vault's secrets are bounded by account and by address, with waits on `clock`.
void AddVaultRoutes(Router& routes, std::shared_ptr<VaultStore> store, base::LogFn log,
                    base::Clock& clock);

// Whether a request with this Origin may use the vault service; host is its Host header.
bool VaultOriginAllowed(std::string_view origin, std::string_view host);

}  // namespace tarn::controlserver
