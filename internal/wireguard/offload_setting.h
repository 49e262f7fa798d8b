// The setting that turns the system's offloads off for the device's adapters and transports
// (TUN segmentation and checksum offload, UDP segmentation and receive coalescing): the
// environment variable TARNEX_WG_OFFLOADS. Offloads are on unless it says "off", "0" or
// "false". Safe from any thread.
#pragma once

#include <string_view>

namespace tarn::wireguard {

inline constexpr std::string_view kOffloadsVariable = "TARNEX_WG_OFFLOADS";

// Whether offloads are wanted, read once per process.
bool OffloadsEnabled();

}  // namespace tarn::wireguard
