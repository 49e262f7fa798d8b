/*
 * Builds the joined peer texts of a network block by block and cuts the asking node out of them.
 * Changed only notes an id; the work waits until Collect, which refreshes each block and then
 * emits its runs. Refresh needs each added, altered or removed node to have been noted, since it
 * looks at other members only for a turned online flag. The shared text of a block is replaced,
 * not edited, so runs given out earlier stay readable through their owners.
 */
#include "tools/control/peer_text_cache.h"

#include <algorithm>

#include "internal/base/json.h"

namespace tarn::controlserver {
namespace {

// Gives the place where the id is or would be inserted, so callers must compare the id found
// there.
template <class Members>
auto FindMember(Members& members, uint32_t id) {
  return std::ranges::lower_bound(members, id, {}, [](const auto& m) { return m.id; });
}

}  // namespace

PeerRuns PeerTextCache::Collect(uint32_t network, const std::set<uint32_t>& ids,
                                const std::map<uint32_t, NodeEntry>& nodes, uint32_t except,
                                base::Time now, base::Duration online_window) {
  PeerRuns out;
  if (ids.empty()) {
    networks_.erase(network);
    return out;
  }
  auto [it, fresh] = networks_.try_emplace(network);
  Blocks& blocks = it->second;
  if (fresh) {
    // With every id noted as changed, the first Refresh makes all the members.
    for (const uint32_t id : ids) blocks[id / kBlockIds].changed.push_back(id);
  }
  for (auto b = blocks.begin(); b != blocks.end();) {
    Refresh(b->second, ids, nodes, now, online_window);
    if (b->second.members.empty()) {
      // An empty block would add an empty run, and with it a stray comma in the list.
      b = blocks.erase(b);
      continue;
    }
    Emit(b->second, except, out);
    ++b;
  }
  return out;
}

void PeerTextCache::Changed(uint32_t network, uint32_t id) {
  const auto it = networks_.find(network);
  if (it == networks_.end()) return;  // made whole when it is next asked for
  std::vector<uint32_t>& changed = it->second[id / kBlockIds].changed;
  if (std::ranges::find(changed, id) == changed.end()) changed.push_back(id);
}

PeerTextCache::Member PeerTextCache::Make(const NodeEntry& n, base::Time now,
                                          base::Duration online_window) {
  return Member{.id = n.id,
                .text = base::json::Encode(n.View(now, online_window)),
                .last_seen = n.last_seen,
                .online = n.Online(now, online_window)};
}

void PeerTextCache::Refresh(Block& b, const std::set<uint32_t>& ids,
                            const std::map<uint32_t, NodeEntry>& nodes, base::Time now,
                            base::Duration online_window) {
  bool join = !b.text || !b.changed.empty();
  for (const uint32_t id : b.changed) {
    const auto m = FindMember(b.members, id);
    const bool kept = m != b.members.end() && m->id == id;
    // Inside a change the index may still list a node that the change removed.
    const auto n = nodes.find(id);
    if (ids.contains(id) && n != nodes.end()) {
      Member made = Make(n->second, now, online_window);
      if (kept) {
        *m = std::move(made);
      } else {
        b.members.insert(m, std::move(made));
      }
    } else if (kept) {
      b.members.erase(m);
    }
  }
  b.changed.clear();
  if (!(b.steady_after < now && now <= b.steady_until)) {
    for (Member& m : b.members) {
      if (SeenWithin(m.last_seen, now, online_window) != m.online) {
        // nodes.at throws for an unknown id, so a removed node must have been noted by Changed
        // before this.
        m = Make(nodes.at(m.id), now, online_window);
        join = true;
      }
    }
  }
  if (!join) return;
  size_t size = b.members.size();
  for (const Member& m : b.members) size += m.text.size();
  std::string text;
  text.reserve(size);
  // The span shrinks to lie between the latest turn of an offline member and the earliest of an
  // online one. With a window of 60 s, last_seen 20 (offline) and 100 (online) give turns 80 and
  // 160, so the flags hold while 80 < now <= 160.
  b.steady_after = base::Time::min();
  b.steady_until = base::Time::max();
  for (Member& m : b.members) {
    if (!text.empty()) text += ',';
    m.at = text.size();
    text += m.text;
    // Online exactly while now is at most last_seen + window.
    if (base::IsZero(m.last_seen)) continue;
    const base::Time turns = m.last_seen + online_window;
    if (m.online) {
      b.steady_until = std::min(b.steady_until, turns);
    } else {
      b.steady_after = std::max(b.steady_after, turns);
    }
  }
  b.text = std::make_shared<const std::string>(std::move(text));
}

void PeerTextCache::Emit(const Block& b, uint32_t except, PeerRuns& out) {
  const std::string_view all = *b.text;
  const auto m = FindMember(b.members, except);
  if (m == b.members.end() || m->id != except) {
    out.runs.push_back(all);
  } else {
    // The texts before and after the one left out, without the commas around it.
    const size_t after = m->at + m->text.size() + 1;
    // In "aa,bbb,c", leaving out bbb (at 3) gives after = 7 and the runs aa and c.
    if (m->at > 0) out.runs.push_back(all.substr(0, m->at - 1));
    if (after < all.size()) out.runs.push_back(all.substr(after));
    // The only member was the one left out: no run was added, so no owner is needed.
    if (b.members.size() == 1) return;
  }
  out.owners.push_back(b.text);
}

}  // namespace tarn::controlserver
