// The allowed-IPs table: which peer a destination address belongs to, by longest prefix
// match, for sending, and the check that a decrypted packet's source belongs to the peer it
// came from. A path-compressed binary trie per address family; each peer's entries are also
// linked together, so removing or listing them costs the peer's own entries, not the table.
//
// Thread-safety: Insert and RemoveByPeer lock internally. Lookup reads without locking, so
// its callers hold ReadLock() across the lookups and their use of the returned pointer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "internal/net/ip_addr.h"

namespace tarn::wireguard {

class Peer;

class AllowedIPs {
 public:
  AllowedIPs();
  ~AllowedIPs();
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;

  // Maps the prefix (host bits cleared) to the peer, replacing any earlier owner.
  void Insert(const net::Prefix& prefix, Peer* peer);
  void RemoveByPeer(const Peer* peer);
  // The peer's prefixes: IPv4 first, in address order, a shorter prefix before a longer one.
  std::vector<net::Prefix> EntriesForPeer(const Peer* peer) const;
  // The peer owning the longest prefix that holds the address (4 or 16 bytes); null when none.
  Peer* Lookup(const uint8_t* addr, size_t len) const;
  Peer* Lookup(const net::Addr& addr) const { return Lookup(addr.Bytes().data(), addr.Bytes().size()); }
  std::shared_lock<std::shared_mutex> ReadLock() const { return std::shared_lock(mu_); }

  struct Node;

 private:
  // The ...Locked members expect mu_ held for writing.
  void SetOwnerLocked(Node* node, Peer* peer);
  // Takes out nodes that own nothing and join nothing, from `node` upwards.
  void PruneLocked(Node* node);
  std::unique_ptr<Node>& SlotOfLocked(const Node* node);

  mutable std::shared_mutex mu_;
  std::unique_ptr<Node> v4_;
  std::unique_ptr<Node> v6_;
  // The first node of each peer's list.
  std::unordered_map<const Peer*, Node*> first_of_peer_;
};

}  // namespace tarn::wireguard
