/*
 * Keeps the map from local index to peer and keypair under a reader-writer lock; an index is
 * reserved for a handshake and later gains its keypair in place, so its number stays the same.
 */
#include "internal/wireguard/index_table.h"

#include <sodium.h>

#include <mutex>

namespace tarn::wireguard {

bool IndexTable::Forbidden(uint32_t index) {
  // Indices travel little-endian: bytes 21 12 a4 42 on the wire.
  constexpr uint32_t kStunCookieOnWire = 0x42a41221;
  return index == kStunCookieOnWire;
}

uint32_t IndexTable::NewIndexForHandshake(std::shared_ptr<Peer> peer) {
  for (;;) {
    const uint32_t index = randombytes_random();
    if (Forbidden(index)) continue;
    std::unique_lock lock(mu_);
    auto [it, inserted] = table_.try_emplace(index);
    // The number is taken: try_emplace left that entry alone and `peer` is not yet moved, so
    // another draw can follow.
    if (!inserted) continue;
    it->second.peer = std::move(peer);
    return index;
  }
}

bool IndexTable::SwapToKeypair(uint32_t index, const Peer* peer,
                               std::shared_ptr<Keypair> keypair) {
  std::unique_lock lock(mu_);
  auto it = table_.find(index);
  if (it == table_.end() || it->second.peer.get() != peer) return false;
  it->second.keypair = std::move(keypair);
  return true;
}

void IndexTable::Delete(uint32_t index) {
  std::unique_lock lock(mu_);
  table_.erase(index);
}

IndexEntry IndexTable::Lookup(uint32_t index) const {
  std::shared_lock lock(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return {};
  // Returns a copy, whose shared pointers keep peer and keypair alive after a concurrent Delete.
  return it->second;
}

}  // namespace tarn::wireguard
