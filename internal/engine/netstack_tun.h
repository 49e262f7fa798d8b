// The user-space adapter: a layer-3 adapter whose packets go into an interface of the
// process's own TCP/IP stack that has exactly one address (no DNS servers), together with
// that stack's network, which dials and listens on the address. It needs no privileges and
// no system interface; only this process sees the network.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/netstack/network.h"
#include "internal/wireguard/adapter.h"
#include "internal/net/ip_addr.h"

namespace tarn::engine {

// The name of every user-space adapter.
inline constexpr std::string_view kNetstackTUNName = "userspace";

struct NetstackTUN {
  std::shared_ptr<wireguard::Adapter> adapter;
  std::shared_ptr<netstack::Network> network;
};

// The adapter and its network for `address`, with the MTU (1280 when zero or less). Fails
// with the stack's invalid-argument or address-in-use error. Closing the adapter ends every
// connection of the network.
base::Result<NetstackTUN> NewNetstackTUN(const net::Addr& address, int mtu);

}  // namespace tarn::engine
