// Local session indices: the random 32-bit numbers by which the other side addresses our
// handshakes and sessions. Each names a peer and either its pending handshake or one of its
// keypairs. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

namespace tarn::wireguard {

class Peer;
struct Keypair;

struct IndexEntry {
  std::shared_ptr<Peer> peer;
  // Set once the index names a session rather than a handshake.
  std::shared_ptr<Keypair> keypair;
};

class IndexTable {
 public:
  // A fresh index for the peer's handshake. Never the value whose wire bytes are the STUN
  // magic cookie 0x2112A442, since the mesh transport reads a datagram with those bytes at
  // offset 4 as STUN.
  uint32_t NewIndexForHandshake(std::shared_ptr<Peer> peer);
  // Makes an index name a keypair; false when the index is no longer the peer's.
  bool SwapToKeypair(uint32_t index, const Peer* peer, std::shared_ptr<Keypair> keypair);
  void Delete(uint32_t index);
  // The entry of an index; an empty entry when unknown.
  IndexEntry Lookup(uint32_t index) const;

  static bool Forbidden(uint32_t index);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, IndexEntry> table_;
};

}  // namespace tarn::wireguard
