// Local relays of tarnex-netnode: a system socket on a loopback port whose traffic continues
// through the node's user-space stack, so that ordinary programs (iperf3, curl) can use the
// user-space network. A TCP relay answers a failed dial with a reset of the local connection;
// a UDP relay keeps one stack endpoint per local client.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/netstack/network.h"
#include "internal/net/ip_addr.h"

namespace tarn::netnode {

struct RelayRule {
  bool udp = false;
  net::AddrPort listen;
  net::AddrPort target;
};

// "tcp:127.0.0.1:9000=100.64.0.2:5201" or "udp:...".
base::Result<RelayRule> ParseRelay(std::string_view text);

// Starts the relay's tasks; they run until the process ends.
base::Result<void> StartRelay(const RelayRule& rule, std::shared_ptr<netstack::Network> network,
                              base::LogFn log);

}  // namespace tarn::netnode
