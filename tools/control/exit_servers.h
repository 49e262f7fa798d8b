// Public servers that actually run: for each node that connects, a key pair and an address of
// its own from the server's pool, given to the server as its peer through the server's UAPI
// socket (which the standard `wg` tool also reads). A node that connects again gets a fresh
// key at the same address, and its old key is taken off the server.
//
// Thread-safety: ExitPeers may be used from any thread; one lock guards its leases and is held
// while the server is told, so the server's peers match the leases.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/control/exit.h"
#include "internal/net/ip_addr.h"

namespace tarn::controlserver {

struct ExitServer {
  std::string uapi;  // the server's UAPI socket
  net::Prefix pool;  // IPv4 prefix the node addresses come from (network and .1 are kept)
};

class ExitPeers {
 public:
  // The tunnel configuration of `node_id` on the server of `tmpl` (its key, endpoint, DNS
  // and allowed IPs), with the node's private key and address filled in once the server has
  // taken the node's peer.
  base::Result<control::ExitConfig> Connect(const control::ExitConfig& tmpl,
                                            const ExitServer& server, uint32_t node_id);

 private:
  struct Lease {
    std::string public_hex;
    net::Addr addr;
  };
  std::mutex mu_;
  std::map<std::pair<int64_t, uint32_t>, Lease> leases_;  // by location and node
};

// Sends one "set=1" request to a UAPI socket; fails unless it answers errno=0.
base::Result<void> UapiSet(const std::string& socket_path, const std::string& lines);

}  // namespace tarn::controlserver
