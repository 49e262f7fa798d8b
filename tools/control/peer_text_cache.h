// The JSON text of each node as its peers see it in a map answer, kept per network until the
// node's record changes or its online flag turns. A peer's view holds nothing of who asks, so
// one text serves every poller of the network: a map poll sends ready texts instead of
// encoding every peer again (with thousands of nodes polling, encoding was most of the
// server's work).
//
// The texts are kept joined, in blocks of the nodes of neighbouring ids, so that an answer is
// a few hundred runs of text however large the network, and a change makes only its block
// join again. Each block also knows the span of time in which none of its online flags turns,
// so a poll checks a block, not each node.
//
// Not safe by itself: it belongs to a ControlState and is used under its store's lock. The
// runs it hands out are immutable and may be read after the lock is let go.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/time.h"
#include "tools/control/control_records.h"

namespace tarn::controlserver {

// A list's elements as runs of text: joined with commas between the runs, they are the
// elements as the JSON codec writes them, with commas between. `owners` keep the runs' bytes.
struct PeerRuns {
  std::vector<std::string_view> runs;
  std::vector<std::shared_ptr<const std::string>> owners;
};

class PeerTextCache {
 public:
  // The texts of the nodes `ids` of a network (in id order, all in `nodes`) but `except`, as
  // views at `now`, in id order.
  PeerRuns Collect(uint32_t network, const std::set<uint32_t>& ids,
                   const std::map<uint32_t, NodeEntry>& nodes, uint32_t except, base::Time now,
                   base::Duration online_window);
  // A node of the network changed, came or went: its text is made again before it is used.
  void Changed(uint32_t network, uint32_t id);
  // The network has no nodes left.
  void Forget(uint32_t network) { networks_.erase(network); }

 private:
  static constexpr uint32_t kBlockIds = 64;  // ids per block

  struct Member {
    uint32_t id = 0;
    std::string text;
    base::Time last_seen;  // what the online flag in the text was worked out from
    bool online = false;
    size_t at = 0;  // where the text starts in the block's text
  };
  struct Block {
    std::vector<Member> members;     // in id order
    std::vector<uint32_t> changed;   // ids whose member must be made again, or dropped
    std::shared_ptr<const std::string> text;  // the members' texts with commas; none: to join
    // The block's online flags all hold for a time after `steady_after` up to `steady_until`.
    base::Time steady_after = base::Time::min();
    base::Time steady_until = base::Time::max();
  };
  using Blocks = std::map<uint32_t, Block>;  // by id / kBlockIds

  static Member Make(const NodeEntry& n, base::Time now, base::Duration online_window);
  // Brings a block up to date: changed members made again or dropped, turned flags made
  // again, the text joined.
  static void Refresh(Block& b, const std::set<uint32_t>& ids,
                      const std::map<uint32_t, NodeEntry>& nodes, base::Time now,
                      base::Duration online_window);
  static void Emit(const Block& b, uint32_t except, PeerRuns& out);

  std::unordered_map<uint32_t, Blocks> networks_;
};

}  // namespace tarn::controlserver
