#include "internal/client/remote/view_route.h"

#include "internal/client/user_text.h"
#include "internal/remote/proto.h"
#include "internal/remote/writer.h"

namespace tarn::client {

void AddRemoteViewRoute(ApiRoutes& routes, OpenViewFn open) {
  routes.Handle("GET", "/remote/view", [open = std::move(open), &clock = routes.Clock()](
                                           ApiCall& call) -> ApiReply {
    // The guard lets an absent Origin through; a browser always sends one on a WebSocket,
    // so a handshake without one comes from something else.
    if (call.Header("Origin").empty()) return PlainText(403, "forbidden");
    if (!call.WantsWebSocket()) {
      ApiReply reply = PlainText(426, "a WebSocket handshake is expected");
      reply.headers.emplace_back("Upgrade", "websocket");
      return reply;
    }
    const uint32_t node_id = QueryUint32(QueryValue(call.RawQuery(), "id"));
    const int64_t session = QueryInt64(QueryValue(call.RawQuery(), "session"));
    auto viewer = call.AcceptWebSocket();
    if (!viewer) return {.taken_over = true};

    // The opening has a limit of its own, not the request's: the view outlives it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kOpenViewLimit, clock);
    auto bridge = open(ctx, node_id, session);
    cancel();
    if (!bridge) {
      (void)remote::Writer(*viewer).Write(remote::MsgBye, remote::Encode(UserText(bridge.error())));
    } else {
      (*bridge)(*viewer);
    }
    (*viewer)->Close();
    return {.taken_over = true};
  }, Access::kAct);  // it opens a session with another PC in this PC's name
}

}  // namespace tarn::client
