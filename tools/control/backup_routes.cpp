// GET /api/v1/backup/keys and PUT /api/v1/backup/key: escrow of backup keys within an account.
#include <algorithm>

#include "tools/control/control_service.h"
#include "tools/control/field_limits.h"

namespace tarn::controlserver {
namespace {

// Both handlers call this before touching any key, since keys are grouped by account.
base::Result<void> NeedsAccount(const NodeEntry& node) {
  if (node.Anonymous()) {
    return base::Fail(Refuse(403, "backup keys are kept for devices of an account: log in first"));
  }
  return {};
}

HttpResponse Keys(ControlService& svc, const HttpRequest& http) {
  return svc.ForNode(http, [&](ControlTx& tx, NodeEntry& node) -> base::Result<HttpResponse> {
    if (auto ok = NeedsAccount(node); !ok) return base::Fail(ok.error());
    control::BackupKeyList list;
    // The walk covers the keys of all accounts; this comparison alone keeps the others' keys out
    // of the reply.
    for (const auto& [key, k] : tx.State().BackupKeys()) {
      if (k.account == node.account) list.keys.push_back({k.node_id, k.name, k.key});
    }
    // Gives the reply a fixed order by node id, whatever order the state is walked in.
    std::ranges::sort(list.keys, {}, &control::BackupKey::node_id);
    return JsonResponse(list);
  });
}

// The body is decoded and checked before ForNode, so a malformed, oversized or empty key is
// answered without a transaction.
HttpResponse PutKey(ControlService& svc, const HttpRequest& http) {
  auto body = DecodeBody<control::BackupKeyRequest>(http);
  if (!body) return BadJson(body.error());
  if (auto ok = CheckLimits(*body); !ok) return Answer(base::Fail(ok.error()), svc.Log());
  if (body->key.empty()) return ErrorReply(400, "the backup key is missing");
  return svc.ForNode(http, [&](ControlTx& tx, NodeEntry& node) -> base::Result<HttpResponse> {
    if (auto ok = NeedsAccount(node); !ok) return base::Fail(ok.error());
    // Account and id come from the calling node's entry, not from the body, so a device can file a
    // key only as itself. An empty name falls back to the node's own.
    tx.PutBackupKey(
        {node.account, node.id, body->name.empty() ? node.name : body->name, body->key});
    // Logs who stored a key, never the key itself.
    base::Logf(svc.Log(), "backup: node {} ({}) escrowed its key", node.id, node.name);
    return HttpResponse{.body = "{}"};
  });
}

}  // namespace

void AddBackupRoutes(Router& routes, ControlService& svc) {
  svc.AddNodeRoute(routes, "GET", "/api/v1/backup/keys", Keys);
  svc.AddNodeRoute(routes, "PUT", "/api/v1/backup/key", PutKey);
}

}  // namespace tarn::controlserver
