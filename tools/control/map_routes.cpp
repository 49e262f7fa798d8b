// POST /api/v1/map: the sync poll. Keeps what the node reports (endpoints, flags, services,
// backup and antivirus reports, PIN proof) and answers with its peers, sessions, the latest
// version and at most one antivirus command.
#include <algorithm>

#include "tools/control/control_service.h"
#include "tools/control/field_limits.h"

namespace tarn::controlserver {
namespace {

// Far more than a node with every report at its largest sends.
constexpr size_t kMaxMapBody = 1 << 20;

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
  if (auto ok = CheckLimits(*body); !ok) return Answer(base::Fail(ok.error()), svc.Log());
  const std::string token(http.BearerToken());
  // A report lost in a crash comes again with the next poll: the poll does not wait for the
  // disk, and the answer is encoded after the lock is let go.
  auto resp = svc.Store().Update(
      [&](ControlTx& tx) -> base::Result<control::MapResponse> {
        auto node = svc.Authenticate(tx, token);
        if (!node) return base::Fail(node.error());
        NodeEntry& n = **node;
        const base::Time now = svc.Now();
        const int64_t done = body->av_done;
        Record(n, std::move(*body), now);
        tx.DropAVCommandsDone(n.id, done);
        const ControlState& st = tx.State();
        control::MapResponse out{
            .node = svc.NodeView(n, now),
            .network = svc.NetworkView(st, n),
            .peers = svc.Peers(st, n, now),
            .relay = {.addr = svc.Settings().relay_addr},
            .poll_seconds = svc.Settings().poll_seconds,
            .sessions = svc.Sessions(st, n.id, now),
            .latest = st.Meta().latest.empty() ? svc.Settings().latest : st.Meta().latest,
        };
        if (const PendingAVCommand* c = st.NextAVCommand(n.id)) out.av_command = c->command;
        return out;
      },
      Save::kLater);
  if (!resp) return Answer(base::Fail(resp.error()), svc.Log());
  return JsonResponse(*resp);
}

}  // namespace

void AddMapRoutes(Router& routes, ControlService& svc) {
  svc.AddNodeRoute(routes, "POST", "/api/v1/map", Map, kMaxMapBody);
}

}  // namespace tarn::controlserver
