// The local API's remote-desktop routes: the switch, a new PIN, unattended grants, the tray
// agent's registration, connecting by Tarn ID, and the view.
#include <chrono>

#include "internal/client/localapi/records.h"
#include "internal/client/localapi/routes.h"
#include "internal/client/remote/control.h"

namespace tarn::client {

using namespace std::chrono_literals;

// The handlers keep `this` and a reference to `routes`, so both must outlive the served routes.
// Refused actions answer 409 with the feature's own text; malformed input answers 400.
void RemoteControl::AddRoutes(ApiRoutes& routes) {
  routes.Post<SwitchRequest>("/remote", {}, {}, [this, &routes](RouteRequest&, SwitchRequest& b) {
    if (auto done = SetRemote(b.enabled); !done) return ErrorReply(409, done.error().Text());
    return routes.StatusReply();
  });
  routes.Post("/remote/pin", [this, &routes](RouteRequest&) {
    NewRemotePIN();
    return routes.StatusReply();
  });
  routes.Post<UnattendedRequest>(
      "/remote/unattended", {.invalid = "say which device"}, {},
      [this, &routes](RouteRequest&, UnattendedRequest& b) {
        // The `.invalid` text covers a body that cannot be read; one that reads well but names no
        // device has to be caught here.
        if (b.device.empty()) return ErrorReply(400, "say which device");
        if (auto done = SetUnattended(b.device, b.enabled); !done) {
          return ErrorReply(409, done.error().Text());
        }
        return routes.StatusReply();
      });
  routes.Post<AgentRegistration>(
      "/remote/agent", {.invalid = "invalid agent registration"}, {},
      [this](RouteRequest& r, AgentRegistration& b) {
        // OpenAgent later narrows the port to 16 bits, where 65537 would become 1 and reach
        // another program's port.
        if (b.port < 1 || b.port > 65535) return ErrorReply(400, "invalid agent registration");
        // Only a caller who may act gets here, and the system named its account.
        if (auto done = RegisterAgent(b.port, b.token, r.call.caller.account.value()); !done) {
          return ErrorReply(400, done.error().Text());
        }
        return WriteJSON(200, OKBody{});
      });
  // Has its own limit because ConnectRemote has to wait for the control server. The reply's
  // session number is what the view route takes to open a view of this session.
  routes.Post<ConnectRequest>("/remote/connect", {}, {.time_limit = 30s},
                              [this](RouteRequest& r, ConnectRequest& b) {
                                auto sess = ConnectRemote(r.Context(), b.tarn_id, b.pin);
                                if (!sess) return ErrorReply(409, sess.error().Text());
                                return WriteJSON(
                                    200, ConnectReply{.session = sess->id, .name = sess->peer.name});
                              });
  // The view has its own registration helper, and only the opening is supplied here. A caller with
  // a session number can pass 0 as the device id.
  AddRemoteViewRoute(routes, [this](const base::Context& ctx, uint32_t id, int64_t session) {
    return OpenView(ctx, id, session);
  });
}

}  // namespace tarn::client
