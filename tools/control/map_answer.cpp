/*
 * Builds the answer to one poll in two steps. The first fills a record with all but the peers; the
 * second encodes it and splices the ready peer texts into the encoding as a list of pieces. The
 * pieces are views into strings held by the owners beside them, so the two must stay together.
 */
#include "tools/control/map_answer.h"

#include <memory>
#include <stdexcept>
#include <string_view>

#include "internal/base/json.h"

namespace tarn::controlserver {

control::MapResponse MapAnswerHead(const ControlService& svc, const ControlState& st,
                                   const NodeEntry& n, base::Time now) {
  control::MapResponse out{
      .node = svc.NodeView(n, now),
      .network = svc.NetworkView(st, n),
      .relay = {.addr = svc.Settings().relay_addr},
      .poll_seconds = svc.Settings().poll_seconds,
      .sessions = svc.Sessions(st, n.id, now),
      .latest = st.Meta().latest.empty() ? svc.Settings().latest : st.Meta().latest,
      .wrong_pins = n.wrong_pins,
  };
  if (const PendingAVCommand* c = st.NextAVCommand(n.id)) out.av_command = c->command;
  return out;
}

BodyPieces MapAnswerBody(const control::MapResponse& answer, PeerRuns peers) {
  if (!answer.peers.empty()) throw std::logic_error("MapAnswerBody: the peers come as texts");
  // Shared so that the string stays in place when ownership moves into out.owners, and the views
  // into it remain valid.
  auto head = std::make_shared<const std::string>(base::json::Encode(answer));
  const std::string_view text = *head;
  BodyPieces out;
  if (peers.runs.empty()) {
    out.pieces.push_back(text);
    out.owners.push_back(std::move(head));
    return out;
  }
  // An empty list is written as null. The first match is the answer's own member: inside a
  // string every quote is escaped, and the records written before the list have no member of
  // that name.
  constexpr std::string_view kNoPeers = R"("peers":null)";
  const size_t at = text.find(kNoPeers);
  if (at == std::string_view::npos) throw std::logic_error("MapAnswerBody: no peer list");
  // Two parts of the head, two brackets, n runs and n - 1 commas make 2n + 3 pieces: 7 for two
  // runs.
  out.pieces.reserve(2 * peers.runs.size() + 3);
  out.pieces.push_back(text.substr(0, at));
  out.pieces.push_back(R"("peers":[)");
  for (size_t i = 0; i < peers.runs.size(); ++i) {
    if (i > 0) out.pieces.push_back(",");
    out.pieces.push_back(peers.runs[i]);
  }
  out.pieces.push_back("]");
  out.pieces.push_back(text.substr(at + kNoPeers.size()));
  out.owners = std::move(peers.owners);
  out.owners.push_back(std::move(head));
  return out;
}

}  // namespace tarn::controlserver
