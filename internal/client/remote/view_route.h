// The remote view, GET /remote/view: the local web page's remote-desktop viewer talks to the
// service over one WebSocket, which the service bridges to the other PC's remote desktop.
// This file holds the route's own rules (the handshake, the query, the time limit of the
// opening, the goodbye message when the opening fails); opening the view and relaying the
// session are the remote-desktop feature's, given here as one function.
//
// Thread-safety: the route runs in its request's task; `open` is called from any of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/client/localapi/routes.h"

namespace tarn::client {

// Relays one opened view between the viewer's stream and the other PC until either ends.
using ViewBridgeFn = std::function<void(std::shared_ptr<base::Stream> viewer)>;
// Opens the view of a device (by node id) or of an outgoing session (by its id, when not 0)
// within the context; gives the bridge that serves it.
using OpenViewFn = std::function<base::Result<ViewBridgeFn>(const base::Context& ctx,
                                                            uint32_t node_id, int64_t session)>;

// How long the opening of a view may take.
inline constexpr auto kOpenViewLimit = std::chrono::seconds(30);

// Adds GET /remote/view around `open`.
void AddRemoteViewRoute(ApiRoutes& routes, OpenViewFn open);

}  // namespace tarn::client
