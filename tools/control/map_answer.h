// The body of a map answer whose peer list comes as ready texts (ControlState::PeerTexts), so
// that the peers are sent as they are kept, not encoded or even joined, for each poll. Safe
// from any thread.
#pragma once

#include "internal/control/messages.h"
#include "tools/control/control_service.h"
#include "tools/control/http.h"
#include "tools/control/peer_text_cache.h"

namespace tarn::controlserver {

// Everything of the node's map answer at `now` but its peers.
control::MapResponse MapAnswerHead(const ControlService& svc, const ControlState& st,
                                   const NodeEntry& n, base::Time now);

// Exactly what base::json::Encode writes for `answer` (whose own peer list is left empty) with
// the peers of `peers` in its peer list.
BodyPieces MapAnswerBody(const control::MapResponse& answer, PeerRuns peers);

}  // namespace tarn::controlserver
