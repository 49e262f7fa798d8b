// POST /api/v1/map: the sync poll. Keeps what the node reports (endpoints, flags, services,
// backup and antivirus reports, PIN proof) and answers with its peers, sessions, the latest
// version and at most one antivirus command.
#include <algorithm>

#include "tools/control/control_service.h"
#include "tools/control/field_limits.h"
#include "tools/control/map_answer.h"

namespace tarn::controlserver {
namespace {

// Far more than a node with every report at its largest sends.
constexpr size_t kMaxMapBody = 1 << 20;

void Record(ControlService& svc, NodeEntry& node, control::MapRequest req, base::Time now) {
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
    svc.PINHosts().Forget(std::to_string(node.id));
  }
  node.last_seen = now;
}

// The answer as of the state that the report made: everything but the peers, and the texts
// of the peers.
struct MapAnswer {
  control::MapResponse head;
  PeerRuns peers;
};

HttpResponse Map(ControlService& svc, const HttpRequest& http) {
  auto body = DecodeBody<control::MapRequest>(http);
  if (!body) return BadJson(body.error());
  if (auto ok = CheckLimits(*body); !ok) return Answer(base::Fail(ok.error()), svc.Log());
  const std::string token(http.BearerToken());
  const base::Time now = svc.Now();
  // A report lost in a crash comes again with the next poll: the poll does not wait for the
  // disk.
  auto recorded = svc.Store().Update(
      [&](ControlTx& tx) -> base::Result<void> {
        auto node = svc.Authenticate(tx, token);
        if (!node) return base::Fail(node.error());
        const int64_t done = body->av_done;
        Record(svc, **node, std::move(*body), now);
        tx.DropAVCommandsDone((*node)->id, done);
        return {};
      },
      Save::kLater);
  if (!recorded) return Answer(base::Fail(recorded.error()), svc.Log());
  // The answer is read once the report stands, where the peers' texts are kept from poll to
  // poll; they go out as they are kept, after the lock is let go.
  auto answer = svc.Store().Read([&](const ControlState& st) -> base::Result<MapAnswer> {
    auto node = svc.Authorized(st, token);
    if (!node) return base::Fail(node.error());
    return MapAnswer{.head = MapAnswerHead(svc, st, **node, now),
                     .peers = svc.PeerTexts(st, **node, now)};
  });
  if (!answer) return Answer(base::Fail(answer.error()), svc.Log());
  return HttpResponse{.pieces = std::make_shared<const BodyPieces>(
                          MapAnswerBody(answer->head, std::move(answer->peers)))};
}

}  // namespace

void AddMapRoutes(Router& routes, ControlService& svc) {
  svc.AddNodeRoute(routes, "POST", "/api/v1/map", Map, kMaxMapBody);
}

}  // namespace tarn::controlserver
