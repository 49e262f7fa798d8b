// The Linux TUN adapter: a layer-3 interface from /dev/net/tun (IFF_TUN, IFF_NO_PI), gone
// when closed. With offloads, the interface carries a virtio-net header beside each packet
// (IFF_VNET_HDR) and takes checksum and TCP segmentation offload (TUNSETOFFLOAD): the
// system hands over TCP super-packets of up to 64 KiB, which Read cuts into MTU-sized
// packets, and Write coalesces consecutive TCP segments of a flow into super-packets.
// Events reports the interface going up or down and changes of its MTU.
// Thread-safe as Adapter requires; Close ends a blocked Read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/wireguard/adapter.h"
#include "internal/wireguard/offload_setting.h"

namespace tarn::wireguard {

// A valid Linux interface name for a display name: blanks and characters Linux refuses
// become '-', cut to 15 bytes ("Nexlor Tarn" becomes "Nexlor-Tarn").
std::string LinuxInterfaceName(std::string_view name);

struct TunOptions {
  // Ask for offloads; the adapter works without them where the system refuses.
  bool offloads = OffloadsEnabled();
};

// Creates the interface (its name mapped as above) with the MTU; Name() gives the real name.
base::Result<std::shared_ptr<Adapter>> CreateTUN(std::string_view name, int mtu,
                                                 TunOptions options = {});

}  // namespace tarn::wireguard
