// The files of the local web page that the local API serves: the page itself at "/", its logo,
// its icon, and the password manager's files under /vault/. All are carried in the program (embedded
// at build time from internal/client/localapi/web and internal/vaultjs); a file this build does not
// carry is answered like any unknown path, 404 "404 page not found".
//
// Thread-safety: the routes read constant data only.
#pragma once

#include "internal/client/localapi/routes.h"

namespace tarn::client {

// Adds GET /vault/{file}, GET /logo-white.png, GET /favicon.ico and GET / (which also answers
// every GET path no other route takes), in that order: they come last in the table.
void AddWebRoutes(ApiRoutes& routes);

}  // namespace tarn::client
