// The sessions by Tarn ID as the feature sees them: keeping this PC's fresh outgoing sessions
// across a sync, cutting the guest viewers whose sessions a sync ends, finding the session of
// a guest viewer, and the sessions' status view.
#include <chrono>
#include <map>

#include "internal/client/remote/control.h"
#include "internal/client/remote/parts.h"

namespace tarn::client {
namespace {

// How long a sync waits for a cut guest's goodbye: a guest that reads nothing more must not
// hold up the sync.
constexpr base::Duration kGuestGoodbyeWait = std::chrono::seconds(2);
// A guest's view may come before this PC's sync has brought the session it belongs to (the
// guest is already a peer through another of its sessions): so long the sync may take.
constexpr base::Duration kNamedSessionWait = std::chrono::seconds(10);
constexpr base::Duration kNamedSessionPoll = std::chrono::milliseconds(100);

// A live session by Tarn ID in which the viewer at `address` views this PC.
bool GuestViewing(const control::Session& s, const std::string& address, base::Time now) {
  return !s.viewer && s.guest && s.peer.ip == address && now < s.until;
}

}  // namespace

std::vector<control::Session> RemoteControl::MergeSessions(
    std::vector<control::Session> from_server) {
  std::map<int64_t, base::Time> until;
  for (const control::Session& s : from_server) until.emplace(s.id, s.until);
  const base::Time now = cfg_.clock->Now();
  std::vector<base::Context> telling;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, out] : outs_) {
      if (!until.contains(id) && !out->ended && now < out->sess.until) {
        from_server.push_back(out->sess);
      }
    }
    for (const auto& [id, watch] : guest_watches_) {
      auto it = until.find(id);
      if (watch->cut.Done() || (it != until.end() && now < it->second)) continue;
      watch->why = it == until.end() ? "the session ended" : "the session's time ran out";
      watch->do_cut();
      telling.push_back(watch->told);
    }
  }
  // The daemon removes the guests' peers once this returns: their goodbyes go first.
  for (const base::Context& told : telling) told.WaitFor(kGuestGoodbyeWait);
  return from_server;
}

std::optional<control::Session> RemoteControl::GuestViewer(const std::string& address) {
  const base::Time now = cfg_.clock->Now();
  for (const control::Session& s : host_.Sessions()) {
    if (GuestViewing(s, address, now)) return s;
  }
  return std::nullopt;
}

std::optional<control::Session> RemoteControl::AwaitGuestViewer(const std::string& address) {
  return AwaitSession([&address](const control::Session& s, base::Time now) {
    return GuestViewing(s, address, now);
  });
}

std::optional<control::Session> RemoteControl::ViewersSession(const std::string& address,
                                                              int64_t named) {
  if (named == 0) return GuestViewer(address);
  return AwaitSession([&address, named](const control::Session& s, base::Time now) {
    return s.id == named && GuestViewing(s, address, now);
  });
}

std::optional<control::Session> RemoteControl::AwaitSession(
    const std::function<bool(const control::Session&, base::Time now)>& fits) {
  // The wait is an age (monotonic); a session's end is the server's date (wall).
  const base::MonoTime deadline = cfg_.clock->Mono() + kNamedSessionWait;
  for (bool woke = false;; woke = true) {
    const base::Time now = cfg_.clock->Now();
    for (const control::Session& s : host_.Sessions()) {
      if (fits(s, now)) return s;
    }
    if (cfg_.clock->Mono() >= deadline) return std::nullopt;
    if (!woke) host_.WakeSync();
    if (!cfg_.clock->Sleep(FeatureContext(), kNamedSessionPoll)) return std::nullopt;
  }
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
