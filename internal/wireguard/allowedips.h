// The allowed-IPs table: which peer a destination address belongs to, by longest prefix
// match, for sending, and the check that a decrypted packet's source belongs to the peer it
// came from. A path-compressed binary trie per address family.
//
// Thread-safety: Insert and Remove lock internally. Lookup reads without locking, so its
// callers hold ReadLock() across the lookups and their use of the returned pointer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "internal/net/ip_addr.h"

namespace tarn::wireguard {

class Peer;

class AllowedIPs {
 public:
  AllowedIPs();
  ~AllowedIPs();

  // Maps the prefix (host bits cleared) to the peer, replacing any earlier owner.
  void Insert(const net::Prefix& prefix, Peer* peer);
  void RemoveByPeer(Peer* peer);
  // The peer's prefixes, in address order.
  std::vector<net::Prefix> EntriesForPeer(const Peer* peer) const;
  // The peer owning the longest prefix that holds the address (4 or 16 bytes); null when none.
  Peer* Lookup(const uint8_t* addr, size_t len) const;
  Peer* Lookup(const net::Addr& addr) const { return Lookup(addr.Bytes().data(), addr.Bytes().size()); }
  std::shared_lock<std::shared_mutex> ReadLock() const { return std::shared_lock(mu_); }

  struct Node;

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<Node> v4_;
  std::unique_ptr<Node> v6_;
};

}  // namespace tarn::wireguard
