// The Linux TUN adapter: a layer-3 interface from /dev/net/tun (IFF_TUN, IFF_NO_PI), gone
// when closed. Thread-safe as Adapter requires; Close ends a blocked Read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/wireguard/adapter.h"

namespace tarn::wireguard {

// A valid Linux interface name for a display name: blanks and characters Linux refuses
// become '-', cut to 15 bytes ("Nexlor Tarn" becomes "Nexlor-Tarn").
std::string LinuxInterfaceName(std::string_view name);

// Creates the interface (its name mapped as above) with the MTU; Name() gives the real name.
base::Result<std::shared_ptr<Adapter>> CreateTUN(std::string_view name, int mtu);

}  // namespace tarn::wireguard
