#include "internal/wireguard/allowedips.h"

#include <bit>
#include <mutex>

namespace tarn::wireguard {

struct AllowedIPs::Node {
  std::array<uint8_t, 16> bits{};
  int cidr = 0;
  Peer* peer = nullptr;
  std::unique_ptr<Node> child[2];
};

namespace {

using Node = AllowedIPs::Node;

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
  return n < limit ? n : limit;
}

std::unique_ptr<Node> MakeNode(const uint8_t* key, int cidr, Peer* peer) {
  auto n = std::make_unique<Node>();
  for (int i = 0; i < 16; ++i) n->bits[i] = key[i];
  net::Prefix masked = net::Prefix(net::Addr::V6(n->bits), cidr).Masked();
  auto b = masked.addr().Bytes();
  std::copy(b.begin(), b.end(), n->bits.begin());
  n->cidr = cidr;
  n->peer = peer;
  return n;
}

void Insert(std::unique_ptr<Node>* slot, const uint8_t* key, int cidr, Peer* peer) {
  while (*slot) {
    Node* node = slot->get();
    const int common = CommonBits(node->bits.data(), key, std::min(node->cidr, cidr));
    if (common == node->cidr && node->cidr == cidr) {
      node->peer = peer;
      return;
    }
    if (common == node->cidr) {
      slot = &node->child[BitAt(key, node->cidr)];
      continue;
    }
    std::unique_ptr<Node> old = std::move(*slot);
    if (common == cidr) {
      auto fresh = MakeNode(key, cidr, peer);
      fresh->child[BitAt(old->bits.data(), cidr)] = std::move(old);
      *slot = std::move(fresh);
      return;
    }
    auto split = MakeNode(key, common, nullptr);
    const int old_side = BitAt(old->bits.data(), common);
    split->child[old_side] = std::move(old);
    split->child[1 - old_side] = MakeNode(key, cidr, peer);
    *slot = std::move(split);
    return;
  }
  *slot = MakeNode(key, cidr, peer);
}

void Remove(std::unique_ptr<Node>& slot, Peer* peer) {
  if (!slot) return;
  Remove(slot->child[0], peer);
  Remove(slot->child[1], peer);
  if (slot->peer == peer) slot->peer = nullptr;
  if (slot->peer != nullptr) return;
  if (slot->child[0] && slot->child[1]) return;
  // A node without a peer and with at most one child is only a detour.
  std::unique_ptr<Node> rest = std::move(slot->child[slot->child[0] ? 0 : 1]);
  slot = std::move(rest);
}

void Collect(const Node* n, const Peer* peer, bool v4, std::vector<net::Prefix>& out) {
  if (n == nullptr) return;
  if (n->peer == peer) {
    net::Addr a = v4 ? net::Addr::FromBytes(std::span<const uint8_t>(n->bits.data(), 4)) : net::Addr::V6(n->bits);
    out.emplace_back(a, n->cidr);
  }
  Collect(n->child[0].get(), peer, v4, out);
  Collect(n->child[1].get(), peer, v4, out);
}

}  // namespace

AllowedIPs::AllowedIPs() = default;
AllowedIPs::~AllowedIPs() = default;

void AllowedIPs::Insert(const net::Prefix& prefix, Peer* peer) {
  if (!prefix.IsValid()) return;
  std::array<uint8_t, 16> key{};
  auto b = prefix.addr().Bytes();
  std::copy(b.begin(), b.end(), key.begin());
  std::unique_lock lock(mu_);
  wireguard::Insert(prefix.addr().Is4() ? &v4_ : &v6_, key.data(), prefix.bits(), peer);
}

void AllowedIPs::RemoveByPeer(Peer* peer) {
  std::unique_lock lock(mu_);
  Remove(v4_, peer);
  Remove(v6_, peer);
}

std::vector<net::Prefix> AllowedIPs::EntriesForPeer(const Peer* peer) const {
  std::vector<net::Prefix> out;
  std::shared_lock lock(mu_);
  Collect(v4_.get(), peer, true, out);
  Collect(v6_.get(), peer, false, out);
  return out;
}

Peer* AllowedIPs::Lookup(const uint8_t* addr, size_t len) const {
  const Node* node = len == 4 ? v4_.get() : len == 16 ? v6_.get() : nullptr;
  const int max_bits = int(len * 8);
  Peer* best = nullptr;
  while (node != nullptr) {
    if (CommonBits(node->bits.data(), addr, node->cidr) < node->cidr) break;
    if (node->peer != nullptr) best = node->peer;
    if (node->cidr >= max_bits) break;
    node = node->child[BitAt(addr, node->cidr)].get();
  }
  return best;
}

}  // namespace tarn::wireguard
