/*
 * Packs and unpacks the punch probe by shifts, so the byte order does not depend on the host: id
 * 0x01020304 travels as 01 02 03 04.
 */
#include "internal/magic/probe.h"

namespace tarn::magic {

std::array<uint8_t, kProbeSize> EncodeProbe(uint32_t node_id) {
  return {kProbeMagic, kProbeVersion, uint8_t(node_id >> 24), uint8_t(node_id >> 16),
          uint8_t(node_id >> 8), uint8_t(node_id)};
}

std::optional<uint32_t> ReadProbe(std::span<const uint8_t> d) {
  if (d.size() < kProbeSize || d[0] != kProbeMagic || d[1] != kProbeVersion) return std::nullopt;
  return uint32_t(d[2]) << 24 | uint32_t(d[3]) << 16 | uint32_t(d[4]) << 8 | d[5];
}

}  // namespace tarn::magic
