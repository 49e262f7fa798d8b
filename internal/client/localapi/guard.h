// The local API's guard, in front of every route. The API has no login of its own: the guard
// names the caller's account for the routes (caller.h), and it keeps other web sites out: a
// page elsewhere that makes the browser send a request here, directly or through a name that
// it points at 127.0.0.1 (DNS rebinding), carries a Host or an Origin that is not this
// machine's loopback and is refused before any route runs; and since every request but GET
// and HEAD must say it is JSON, a browser cannot send one across origins without asking
// first, and that preflight is refused too.
//
// Pure functions and handlers; safe from any thread.
#pragma once

#include <string_view>

#include "internal/client/localapi/http.h"

namespace tarn::client {

// A host, with or without a port, that is this machine's loopback: "localhost" in any case,
// an address in 127.0.0.0/8, or ::1 (with or without brackets).
bool LoopbackHost(std::string_view host);
// No origin at all, or an http:// origin on a loopback host with no user, query or path
// other than "/".
bool LoopbackOrigin(std::string_view origin);
// A media type (parameters allowed) that is exactly application/json, in any case.
bool IsJSON(std::string_view content_type);

// The guard around a handler: 403 "forbidden" for a Host or Origin off the loopback, then 415
// "requests must be JSON" for any method but GET and HEAD without a JSON content type, both in
// plain text; then the call's caller, found with `find` (by default through the system).
ApiHandler NoCORS(ApiHandler next, FindCallerFn find);
ApiHandler NoCORS(ApiHandler next);

}  // namespace tarn::client
