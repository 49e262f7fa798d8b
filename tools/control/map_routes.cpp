// POST /api/v1/map: the sync poll. Keeps what the node reports (endpoints, flags, services,
// backup and antivirus reports, PIN proof) and answers with its peers, sessions, the latest
// version and at most one antivirus command.
#include <algorithm>

#include "tools/control/control_service.h"

namespace tarn::controlserver {
namespace {

// Sessions stay this long after they end, so a late beat learns that it expired.
constexpr auto kKeepEndedSessions = std::chrono::minutes(10);

void Record(NodeEntry& node, control::MapRequest req, base::Time now) {
  node.endpoints = std::move(req.endpoints).value_or(std::vector<std::string>{});
  if (!req.version.empty()) node.version = std::move(req.version);
  node.exit = req.exit;
  node.backup_store = req.store;
  node.share_net = req.share;
  node.via = req.via;
  node.remote = req.remote;
  node.services = std::move(req.services);
  node.backup = std::move(req.backup);
  node.antivirus = std::move(req.antivirus);
  node.av_done = req.av_done;
  // Only a PC with remote desktop on can be reached by Tarn ID; a new proof means a new PIN,
  // so the count of wrong PINs starts again.
  std::optional<control::PINProof> pin = req.remote ? std::move(req.pin) : std::nullopt;
  if (pin != node.pin) {
    node.pin = std::move(pin);
    node.wrong_pins = 0;
  }
  node.last_seen = now;
}

HttpResponse Map(ControlService& svc, const HttpRequest& http) {
  auto body = DecodeBody<control::MapRequest>(http);
  if (!body) return BadJson(body.error());
  return svc.ForNode(http, [&](ControlState& st, NodeEntry& node) -> base::Result<HttpResponse> {
    const base::Time now = svc.Now();
    const int64_t done = body->av_done;
    Record(node, std::move(*body), now);
    std::erase_if(st.av_commands, [&](const PendingAVCommand& c) {
      return c.node_id == node.id && c.command.id <= done;
    });
    st.DropSessionsEndedBefore(now - kKeepEndedSessions);

    control::MapResponse resp{
        .node = svc.NodeView(node, now),
        .network = svc.NetworkView(st, node),
        .peers = svc.Peers(st, node, now),
        .relay = {.addr = svc.Settings().relay_addr},
        .poll_seconds = svc.Settings().poll_seconds,
        .sessions = svc.Sessions(st, node.id, now),
        .latest = st.latest.empty() ? svc.Settings().latest : st.latest,
    };
    for (const PendingAVCommand& c : st.av_commands) {
      if (c.node_id == node.id) {
        resp.av_command = c.command;
        break;
      }
    }
    return JsonResponse(resp);
  });
}

}  // namespace

void AddMapRoutes(Router& routes, ControlService& svc) {
  routes.Add("POST", "/api/v1/map", [&svc](HttpRequest& r) { return Map(svc, r); });
}

}  // namespace tarn::controlserver
