// The Internet checksum (RFC 1071) of IP, TCP and UDP headers, fast enough for the data
// path: partial sums that can be added up piece by piece, the pseudo-header's share, and the
// folded result. Plain functions on caller-owned bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarn::net {

// Adds the bytes, as big-endian 16-bit words (an odd last byte padded with zero), to a partial
// sum. Pieces summed one after another must each start at an even offset of the whole.
uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum = 0);

// The partial sum folded into 16 bits, not inverted (what a checksum field holds while the
// rest of the sum is left to someone else).
uint16_t ChecksumFold(uint32_t sum);

// The checksum to store: the folded sum, inverted.
inline uint16_t ChecksumFinish(uint32_t sum) { return uint16_t(~ChecksumFold(sum)); }

// The pseudo-header's share of a TCP or UDP checksum: the two addresses (4 or 16 bytes each),
// the protocol number and the transport length.
uint32_t PseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst,
                         uint8_t protocol, size_t length);

}  // namespace tarn::net
