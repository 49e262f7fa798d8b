// POST /api/v1/remote/session with /beat and /end: remote-desktop sessions between two nodes
// of a network, or with a PC outside it by its Tarn ID and PIN. A Tarn-ID session is granted
// only when the PIN matches the host's last PIN proof. Guessing is bounded twice: a viewer's
// account that typed a few wrong Tarn IDs or PINs waits ever longer before its next try,
// whatever PCs it tries, so that one viewer cannot keep another out of a PC; and a PC that
// got more wrong PINs than one viewer may type makes every viewer wait, so that many viewers
// together cannot guess its PIN either. An unknown Tarn ID is answered as a wrong PIN is, so
// that tries do not tell which IDs exist. The PC learns of the wrong PINs with its map answer.
#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "internal/control/pin.h"
#include "internal/control/tarn_id.h"
#include "tools/control/control_service.h"
#include "tools/control/tokens.h"

namespace tarn::controlserver {
namespace {

// The answer to a wrong PIN, to a Tarn ID that names no PC, and to a PC that takes no PIN now.
constexpr std::string_view kNoMatch = "that Tarn ID or PIN is not right";

// Sessions stay this long after they end, so a late beat learns that it expired.
constexpr auto kKeepEndedSessions = std::chrono::minutes(10);
// Live sessions a node may have open as the viewer, and as the PC being viewed: every one of
// them goes into both nodes' map answers, so no node can make another's answers grow.
constexpr size_t kMaxSessionsPerViewer = 16;
constexpr size_t kMaxSessionsPerHost = 32;

std::string WithoutSpace(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

// A refusal after too many wrong tries, with when to try again.
base::Error TooManyTries(base::Duration wait, std::string_view text) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  HttpResponse answer = ErrorReply(429, fmt::format("{}: try again in {} s", text, seconds));
  answer.headers.emplace_back("Retry-After", std::to_string(seconds));
  return base::Error(answer.body).WithDetail(std::move(answer));
}

// The host of a Tarn-ID request, once its PIN is right. A wrong PIN is counted, and answered
// as a reply (not a refusal) so that the host's count is kept.
base::Result<std::variant<NodeEntry*, HttpResponse>> TarnIDHost(
    ControlService& svc, ControlTx& tx, const NodeEntry& viewer,
    const control::SessionRequest& req) {
  const auto [digits, valid] = control::NormalizeTarnID(req.tarn_id);
  if (!valid) return base::Fail(Refuse(400, "a Tarn ID has nine digits, like 123 456 789"));
  GuessLimit& viewers = svc.PINViewers();
  const std::string& viewer_key = viewer.account;
  if (const base::Duration wait = viewers.Take(viewer_key); wait > base::Duration::zero()) {
    return base::Fail(TooManyTries(wait, "too many wrong Tarn IDs or PINs from this account"));
  }
  NodeEntry* host = tx.NodeByTarnID(digits);
  if (host != nullptr && host->id == viewer.id) {
    viewers.Right(viewer_key);
    return base::Fail(Refuse(400, "that is this PC's own Tarn ID"));
  }
  if (host == nullptr || !host->remote || !host->pin) return ErrorReply(403, std::string(kNoMatch));
  GuessLimit& hosts = svc.PINHosts();
  const std::string host_key = std::to_string(host->id);
  if (const base::Duration wait = hosts.Take(host_key); wait > base::Duration::zero()) {
    viewers.Right(viewer_key);  // nothing was tried
    return base::Fail(TooManyTries(wait, "too many wrong PINs were typed for that PC"));
  }
  const std::string proof = control::PINHash(host->pin->salt, WithoutSpace(req.pin));
  if (!SameHash(proof, host->pin->hash)) {
    ++host->wrong_pins;
    base::Logf(svc.Log(), "remote: a wrong PIN for node {} from node {}", host->id, viewer.id);
    return ErrorReply(403, std::string(kNoMatch));
  }
  viewers.Right(viewer_key);
  hosts.Right(host_key);
  return host;
}

// Refuses a new session while the viewer or the host already has as many live sessions as
// it may have.
base::Result<void> RoomForSession(const ControlState& st, const NodeEntry& viewer,
                                  const NodeEntry& host, base::Time now) {
  size_t viewing = 0, viewed = 0;
  for (const auto& [id, s] : st.Sessions()) {
    if (s.until <= now) continue;
    if (s.viewer == viewer.id) ++viewing;
    if (s.host == host.id) ++viewed;
  }
  if (viewing >= kMaxSessionsPerViewer) {
    return base::Fail(Refuse(429, fmt::format("this PC has {} remote sessions open already: "
                                              "close one before opening another",
                                              viewing)));
  }
  if (viewed >= kMaxSessionsPerHost) {
    return base::Fail(Refuse(429, "that PC has too many remote sessions open: try again later"));
  }
  return {};
}

base::Result<NodeEntry*> NetworkHost(ControlTx& tx, const NodeEntry& viewer, uint32_t id) {
  NodeEntry* host = tx.Node(id);
  if (host == nullptr || host->id == viewer.id || host->network_id != viewer.network_id) {
    return base::Fail(Refuse(404, "that device is not on your network"));
  }
  if (!host->remote) return base::Fail(Refuse(409, "that device does not allow remote control"));
  return host;
}

HttpResponse Open(ControlService& svc, const HttpRequest& http) {
  auto body = DecodeBody<control::SessionRequest>(http);
  if (!body) return BadJson(body.error());
  return svc.ForNode(http, [&](ControlTx& tx, NodeEntry& viewer) -> base::Result<HttpResponse> {
    if (viewer.Anonymous()) {
      return base::Fail(Refuse(403, "log in with an account to connect to other PCs"));
    }
    NodeEntry* host = nullptr;
    bool guest = false;
    if (!body->tarn_id.empty()) {
      auto found = TarnIDHost(svc, tx, viewer, *body);
      if (!found) return base::Fail(found.error());
      if (auto* reply = std::get_if<HttpResponse>(&*found)) return *reply;
      host = std::get<NodeEntry*>(*found);
      guest = host->network_id != viewer.network_id;
    } else if (body->node_id != 0) {
      auto found = NetworkHost(tx, viewer, body->node_id);
      if (!found) return base::Fail(found.error());
      host = *found;
    } else {
      return base::Fail(Refuse(400, "name the PC to connect to: a Tarn ID and PIN, or a device"));
    }
    const base::Time now = svc.Now();
    tx.DropSessionsEndedBefore(now - kKeepEndedSessions);
    if (auto room = RoomForSession(tx.State(), viewer, *host, now); !room) {
      return base::Fail(room.error());
    }
    const SessionEntry& s = tx.AddSession({.viewer = viewer.id,
                                           .host = host->id,
                                           .guest = guest,
                                           .until = now + svc.Settings().session_time});
    base::Logf(svc.Log(), "remote: session {}: node {} views node {}{}", s.id, s.viewer, s.host,
               guest ? " as a guest" : "");
    return JsonResponse(svc.SessionView(tx.State(), s, viewer.id, now));
  });
}

// The session of a beat or an end, when this node takes part in it.
SessionEntry* FindSession(ControlTx& tx, const NodeEntry& node, int64_t id) {
  SessionEntry* s = tx.Session(id);
  return s != nullptr && (s->viewer == node.id || s->host == node.id) ? s : nullptr;
}

HttpResponse Beat(ControlService& svc, const HttpRequest& http) {
  auto body = DecodeBody<control::SessionRef>(http);
  if (!body) return BadJson(body.error());
  return svc.ForNode(http, [&](ControlTx& tx, NodeEntry& node) -> base::Result<HttpResponse> {
    SessionEntry* s = FindSession(tx, node, body->id);
    if (s == nullptr) return base::Fail(Refuse(404, "that session has ended"));
    const base::Time now = svc.Now();
    if (s->until <= now) {
      tx.RemoveSession(s->id);
      return ErrorReply(410, "that session has expired");
    }
    s->until = now + svc.Settings().session_time;
    return JsonResponse(svc.SessionView(tx.State(), *s, node.id, now));
  });
}

HttpResponse End(ControlService& svc, const HttpRequest& http) {
  auto body = DecodeBody<control::SessionRef>(http);
  if (!body) return BadJson(body.error());
  return svc.ForNode(http, [&](ControlTx& tx, NodeEntry& node) -> base::Result<HttpResponse> {
    if (FindSession(tx, node, body->id) == nullptr) {
      return base::Fail(Refuse(404, "that session has ended"));
    }
    tx.RemoveSession(body->id);
    base::Logf(svc.Log(), "remote: session {} ended by node {}", body->id, node.id);
    return HttpResponse{.body = "{}"};
  });
}

}  // namespace

void AddRemoteRoutes(Router& routes, ControlService& svc) {
  svc.AddNodeRoute(routes, "POST", "/api/v1/remote/session", Open);
  svc.AddNodeRoute(routes, "POST", "/api/v1/remote/session/beat", Beat);
  svc.AddNodeRoute(routes, "POST", "/api/v1/remote/session/end", End);
}

}  // namespace tarn::controlserver
