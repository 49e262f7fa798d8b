// The device's peers by public key, in the order they were made, which is the order of the
// get text. Finding, adding and removing one peer cost the logarithm of the count, so a set
// text that touches every peer stays linear. Not thread-safe: the device guards it with its
// peers lock.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <vector>

#include "internal/wireguard/peer.h"

namespace tarn::wireguard {

class PeerTable {
 public:
  // Null when no peer has the key.
  std::shared_ptr<Peer> Find(const Key& key) const {
    auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : *it->second;
  }
  // Adds a peer whose key is not in the table yet, as the last one.
  void Add(std::shared_ptr<Peer> peer) {
    const Key key = peer->PublicKey();
    order_.push_back(std::move(peer));
    by_key_.emplace(key, std::prev(order_.end()));
  }
  // Takes the peer with the key out; null when none has it.
  std::shared_ptr<Peer> Remove(const Key& key) {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return nullptr;
    std::shared_ptr<Peer> peer = std::move(*it->second);
    order_.erase(it->second);
    by_key_.erase(it);
    return peer;
  }
  // Every peer in order, leaving the table empty.
  std::vector<std::shared_ptr<Peer>> TakeAll() {
    std::vector<std::shared_ptr<Peer>> all(std::make_move_iterator(order_.begin()),
                                           std::make_move_iterator(order_.end()));
    order_.clear();
    by_key_.clear();
    return all;
  }
  std::vector<std::shared_ptr<Peer>> InOrder() const { return {order_.begin(), order_.end()}; }

 private:
  std::list<std::shared_ptr<Peer>> order_;
  std::map<Key, std::list<std::shared_ptr<Peer>>::iterator> by_key_;
};

}  // namespace tarn::wireguard
