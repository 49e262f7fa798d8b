/*
 * Insert descends to the place of a prefix, splits a branch where needed and hands the node to
 * SetOwnerLocked, which moves it between the per-peer lists. RemoveByPeer walks one such list and
 * lets PruneLocked take out nodes that no longer serve. Two rules hold between calls: a child's
 * prefix lies inside its parent's and is longer, and a node without a peer has both children.
 * Lookup depends on the first rule to stop at a mismatch and to let a deeper owner win.
 */
#include "internal/wireguard/allowedips.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

namespace tarn::wireguard {

struct AllowedIPs::Node {
  // The prefix, host bits cleared; an IPv4 prefix in the first 4 bytes.
  std::array<uint8_t, 16> bits{};
  int cidr = 0;
  bool v4 = false;
  // Null for a node that only joins two branches.
  Peer* peer = nullptr;
  // Does not own; the parent's child slot, or the root when this is null, owns the node.
  Node* parent = nullptr;
  std::unique_ptr<Node> child[2];
  // The same peer's other nodes.
  Node* prev_of_peer = nullptr;
  Node* next_of_peer = nullptr;
};

namespace {

using Node = AllowedIPs::Node;

// Bit 0 is the top bit of the first byte; bit 9 is byte 1 shifted right by 6.
int BitAt(const uint8_t* key, int i) { return (key[i / 8] >> (7 - i % 8)) & 1; }

// How many leading bits of a and b agree, up to `limit`.
int CommonBits(const uint8_t* a, const uint8_t* b, int limit) {
  int n = 0;
  for (int i = 0; n < limit; ++i) {
    uint8_t x = a[i] ^ b[i];
    if (x != 0) {
      n += std::countl_zero(x);
      break;
    }
    n += 8;
  }
  // Whole equal bytes can overshoot: with limit 9 and two equal bytes n is 16, and 9 is returned.
  return n < limit ? n : limit;
}

std::unique_ptr<Node> MakeNode(const uint8_t* key, int cidr, bool v4, Node* parent) {
  auto n = std::make_unique<Node>();
  for (int i = 0; i < cidr / 8; ++i) n->bits[i] = key[i];
  // For cidr 12 the mask is 0xff00 >> 4 = 0xff0, so a second byte of 20 (0x14) becomes 16. The
  // guard also keeps a /128 from touching bits[16].
  if (cidr % 8 != 0) n->bits[cidr / 8] = uint8_t(key[cidr / 8] & (0xff00 >> (cidr % 8)));
  n->cidr = cidr;
  n->v4 = v4;
  n->parent = parent;
  return n;
}

net::Prefix PrefixOf(const Node& n) {
  const net::Addr a = n.v4 ? net::Addr::FromBytes(std::span<const uint8_t>(n.bits.data(), 4))
                           : net::Addr::V6(n.bits);
  return net::Prefix(a, n.cidr);
}

}  // namespace

AllowedIPs::AllowedIPs() = default;
AllowedIPs::~AllowedIPs() = default;

void AllowedIPs::Insert(const net::Prefix& prefix, Peer* peer) {
  if (!prefix.IsValid() || peer == nullptr) return;
  std::array<uint8_t, 16> key{};
  auto b = prefix.Addr().Bytes();
  std::copy(b.begin(), b.end(), key.begin());
  const int cidr = prefix.Bits();
  const bool v4 = prefix.Addr().Is4();
  std::unique_lock lock(mu_);
  std::unique_ptr<Node>* slot = v4 ? &v4_ : &v6_;
  Node* parent = nullptr;
  while (*slot) {
    Node* node = slot->get();
    const int common = CommonBits(node->bits.data(), key.data(), std::min(node->cidr, cidr));
    // The same prefix is already here, so just the owner changes and the trie keeps its shape.
    if (common == node->cidr && node->cidr == cidr) {
      SetOwnerLocked(node, peer);
      return;
    }
    // The new prefix is longer and lies inside this node's, so its first bit after the node's
    // prefix picks the side.
    if (common == node->cidr) {
      parent = node;
      slot = &node->child[BitAt(key.data(), node->cidr)];
      continue;
    }
    // The new prefix branches off above this node: it or a joining node takes its place.
    std::unique_ptr<Node> old = std::move(*slot);
    // The new prefix contains the old node's, so it becomes the parent and no joining node is
    // needed.
    if (common == cidr) {
      *slot = MakeNode(key.data(), cidr, v4, parent);
      old->parent = slot->get();
      (*slot)->child[BitAt(old->bits.data(), cidr)] = std::move(old);
      SetOwnerLocked(slot->get(), peer);
      return;
    }
    *slot = MakeNode(key.data(), common, v4, parent);
    Node* join = slot->get();
    const int old_side = BitAt(old->bits.data(), common);
    old->parent = join;
    join->child[old_side] = std::move(old);
    join->child[1 - old_side] = MakeNode(key.data(), cidr, v4, join);
    SetOwnerLocked(join->child[1 - old_side].get(), peer);
    return;
  }
  *slot = MakeNode(key.data(), cidr, v4, parent);
  SetOwnerLocked(slot->get(), peer);
}

void AllowedIPs::SetOwnerLocked(Node* node, Peer* peer) {
  // Relinking a node that already heads this list would make it its own successor.
  if (node->peer == peer) return;
  if (node->peer != nullptr) {
    if (node->prev_of_peer != nullptr) {
      node->prev_of_peer->next_of_peer = node->next_of_peer;
    } else if (node->next_of_peer != nullptr) {
      // A node without a predecessor is the list's head, so the map must move on to the next one.
      first_of_peer_[node->peer] = node->next_of_peer;
    } else {
      first_of_peer_.erase(node->peer);
    }
    if (node->next_of_peer != nullptr) node->next_of_peer->prev_of_peer = node->prev_of_peer;
  }
  node->peer = peer;
  Node*& first = first_of_peer_[peer];
  node->prev_of_peer = nullptr;
  node->next_of_peer = first;
  if (first != nullptr) first->prev_of_peer = node;
  first = node;
}

// The slot that owns the node, found by the same bit that Insert branched on.
std::unique_ptr<Node>& AllowedIPs::SlotOfLocked(const Node* node) {
  if (node->parent == nullptr) return node->v4 ? v4_ : v6_;
  return node->parent->child[BitAt(node->bits.data(), node->parent->cidr)];
}

void AllowedIPs::PruneLocked(Node* node) {
  while (node != nullptr && node->peer == nullptr && !(node->child[0] && node->child[1])) {
    // Read now, because filling the slot below destroys the node.
    Node* parent = node->parent;
    std::unique_ptr<Node> rest = std::move(node->child[node->child[0] ? 0 : 1]);
    const bool had_child = rest != nullptr;
    if (had_child) rest->parent = parent;
    SlotOfLocked(node) = std::move(rest);  // frees the node
    // A node replaced by its only child leaves its parent's shape as it was.
    if (had_child) return;
    // The parent lost a child; if it has no peer either, it now joins nothing and goes next.
    node = parent;
  }
}

void AllowedIPs::RemoveByPeer(const Peer* peer) {
  std::unique_lock lock(mu_);
  auto it = first_of_peer_.find(peer);
  if (it == first_of_peer_.end()) return;
  Node* node = it->second;
  first_of_peer_.erase(it);
  while (node != nullptr) {
    // Pruning frees only nodes without a peer, so the rest of the list stays valid.
    Node* next = node->next_of_peer;
    node->peer = nullptr;
    node->prev_of_peer = node->next_of_peer = nullptr;
    PruneLocked(node);
    node = next;
  }
}

std::vector<net::Prefix> AllowedIPs::EntriesForPeer(const Peer* peer) const {
  std::shared_lock lock(mu_);
  auto it = first_of_peer_.find(peer);
  if (it == first_of_peer_.end()) return {};
  std::vector<const Node*> nodes;
  for (const Node* n = it->second; n != nullptr; n = n->next_of_peer) nodes.push_back(n);
  // The order of a walk through the trie, without walking the whole trie.
  std::sort(nodes.begin(), nodes.end(), [](const Node* a, const Node* b) {
    if (a->v4 != b->v4) return a->v4;
    if (int c = std::memcmp(a->bits.data(), b->bits.data(), a->bits.size()); c != 0) return c < 0;
    return a->cidr < b->cidr;
  });
  std::vector<net::Prefix> out;
  out.reserve(nodes.size());
  for (const Node* n : nodes) out.push_back(PrefixOf(*n));
  return out;
}

Peer* AllowedIPs::Lookup(const uint8_t* addr, size_t len) const {
  const Node* node = len == 4 ? v4_.get() : len == 16 ? v6_.get() : nullptr;
  const int max_bits = int(len * 8);
  Peer* best = nullptr;
  while (node != nullptr) {
    // Every prefix below shares these bits, so none can match either; the best so far stands.
    if (CommonBits(node->bits.data(), addr, node->cidr) < node->cidr) break;
    if (node->peer != nullptr) best = node->peer;
    // A full-length prefix has no next bit, and BitAt would read past the address.
    if (node->cidr >= max_bits) break;
    node = node->child[BitAt(addr, node->cidr)].get();
  }
  return best;
}

}  // namespace tarn::wireguard
