// The punch probe: 0xBB, 0x01, then the sender's node id (4 bytes, big-endian). A probe is
// answered with the answering node's own probe. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tarn::magic {

inline constexpr uint8_t kProbeMagic = 0xBB;
inline constexpr uint8_t kProbeVersion = 0x01;
inline constexpr size_t kProbeSize = 6;

std::array<uint8_t, kProbeSize> EncodeProbe(uint32_t node_id);
// The sender's id of a probe: at least 6 bytes, 0xBB then 0x01.
std::optional<uint32_t> ReadProbe(std::span<const uint8_t> datagram);

}  // namespace tarn::magic
