// The sessions by Tarn ID as the feature sees them: keeping this PC's fresh outgoing sessions
// across a sync, finding the session of a guest viewer, and the sessions' status view.
#include <set>

#include "internal/client/remote/control.h"
#include "internal/client/remote/parts.h"

namespace tarn::client {

std::vector<control::Session> RemoteControl::MergeSessions(
    std::vector<control::Session> from_server) {
  std::set<int64_t> ids;
  for (const control::Session& s : from_server) ids.insert(s.id);
  const base::Time now = cfg_.clock->Now();
  std::lock_guard lock(mu_);
  for (const auto& [id, out] : outs_) {
    if (!ids.contains(id) && !out->ended && now < out->sess.until) from_server.push_back(out->sess);
  }
  return from_server;
}

std::optional<control::Session> RemoteControl::GuestViewer(const std::string& address) {
  const base::Time now = cfg_.clock->Now();
  for (const control::Session& s : host_.Sessions()) {
    if (!s.viewer && s.guest && s.peer.ip == address && now < s.until) return s;
  }
  return std::nullopt;
}

std::vector<SessionStatus> RemoteControl::SessionStatuses() {
  const base::Time now = cfg_.clock->Now();
  std::vector<SessionStatus> out;
  for (const control::Session& s : host_.Sessions()) {
    if (now > s.until) continue;
    out.push_back({.id = s.id,
                   .peer = s.peer.name,
                   .peer_id = s.peer.id,
                   .viewer = s.viewer,
                   .guest = s.guest,
                   .until = s.until,
                   .who = s.who});
  }
  return out;
}

}  // namespace tarn::client
