// The parts of the status record that come from the running mesh: each peer's path, traffic
// and last handshake, and the one word that sums the connection up. Pure functions apart from
// reading the mesh's engine and transport; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/client/mesh.h"
#include "internal/client/status.h"
#include "internal/control/node.h"
#include "internal/engine/engine.h"
#include "internal/keys/keys.h"

namespace tarn::client {

// A peer counts as connected while its last handshake is younger than this.
inline constexpr base::Duration kHandshakeFresh = std::chrono::seconds(180);

// The peer's entry from what the engine reports (none: no engine) and its path.
PeerStatus PeerStatusOf(const control::Node& node,
                        const std::map<keys::PublicKey, engine::PeerStatus>* engine,
                        std::string path, base::MonoTime now);

// One entry per node, in order; the engine's status is read once. Without a mesh the paths
// are empty and the counters zero.
std::vector<PeerStatus> PeerStatuses(const std::vector<control::Node>& peers, const Mesh* mesh,
                                     base::MonoTime now);

// "needs_login" unless signed in with an account; else "disconnected" without the mesh;
// else "connected" when the relay answers, a peer is reached directly, the public address is
// known or there is no peer; else "connecting".
std::string_view StateWord(const Status& status, bool signed_in, bool running);

}  // namespace tarn::client
