// GET /api/v1/exits and POST /api/v1/exits/connect: the public servers of the command line;
// and GET /ip, an IP-echo service that answers with the caller's address as plain text.
#include "tools/control/control_service.h"

namespace tarn::controlserver {
namespace {

// One per process, as the service is.
ExitPeers& RunningExitPeers() {
  // Built on the first call and shared by all requests after it. The leases must outlive a
  // request, or a node that connects again would not get its old key removed.
  static ExitPeers peers;
  return peers;
}

HttpResponse Exits(ControlService& svc, const HttpRequest& http) {
  return svc.ForNode(http, [&](ControlTx&, NodeEntry&) -> base::Result<HttpResponse> {
    control::ExitList list;
    list.exits.reserve(svc.Settings().exits.size());
    // Copies the public description alone. The rest of the config, which includes a private key
    // field, is answered by Connect for the one exit asked for.
    for (const control::ExitConfig& c : svc.Settings().exits) list.exits.push_back(c.exit);
    return JsonResponse(list);
  });
}

HttpResponse Connect(ControlService& svc, const HttpRequest& http) {
  auto body = DecodeBody<control::ExitConnectRequest>(http);
  if (!body) return BadJson(body.error());
  return svc.ForNode(http, [&](ControlTx&, NodeEntry& node) -> base::Result<HttpResponse> {
    for (const control::ExitConfig& c : svc.Settings().exits) {
      if (c.exit.id != body->id) continue;
      base::Logf(svc.Log(), "exits: node {} connects to {} {}", node.id, c.exit.country_code,
                 c.exit.city);
      const auto running = svc.Settings().exit_servers.find(c.exit.id);
      // An exit without a running server is answered with its configured entry as it stands, with
      // no new key and no lease.
      if (running == svc.Settings().exit_servers.end()) return JsonResponse(c);
      auto tunnel = RunningExitPeers().Connect(c, running->second, node.id);
      if (!tunnel) {
        // The cause goes to the log, while the node gets a general 502.
        base::Logf(svc.Log(), "exits: {}", tunnel.error());
        return base::Fail(Refuse(502, "the public server is not answering"));
      }
      return JsonResponse(*tunnel);
    }
    // Reached when the loop has found no exit with the requested id.
    return base::Fail(Refuse(404, "that public server is not offered"));
  });
}

}  // namespace

void AddExitRoutes(Router& routes, ControlService& svc) {
  svc.AddNodeRoute(routes, "GET", "/api/v1/exits", Exits);
  svc.AddNodeRoute(routes, "POST", "/api/v1/exits/connect", Connect);
  // Added straight to the router: the handler uses the request alone and does not go through
  // ForNode.
  routes.Add("GET", "/ip", [](HttpRequest& req) {
    return HttpResponse{.content_type = "text/plain; charset=utf-8", .body = req.remote_ip + "\n"};
  });
}

}  // namespace tarn::controlserver
