#include "internal/net/checksum.h"

#include <cstring>

namespace tarn::net {
namespace {

uint16_t Swap16(uint16_t v) { return uint16_t(v << 8 | v >> 8); }

// The folded sum of the bytes as 16-bit words in the machine's byte order. The ones'
// complement sum does not depend on byte order except for a final swap, so whole 64-bit
// words can be added with their carries folded back in.
uint16_t NativeSum(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  auto add = [&sum](uint64_t w) {
    sum += w;
    sum += sum < w;  // the end-around carry
  };
  for (; n >= 32; p += 32, n -= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    add(w[0]);
    add(w[1]);
    add(w[2]);
    add(w[3]);
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    add(w);
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);  // the rest, zero-padded in memory order
  add(tail);
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

bool LittleEndian() {
  const uint16_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

}  // namespace

uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum) {
  static const bool little = LittleEndian();
  const uint16_t native = NativeSum(data.data(), data.size());
  return sum + (little ? Swap16(native) : native);
}

uint16_t ChecksumFold(uint32_t sum) {
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

uint32_t PseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst,
                         uint8_t protocol, size_t length) {
  uint32_t sum = ChecksumAdd(src);
  sum = ChecksumAdd(dst, sum);
  return sum + protocol + uint32_t(length >> 16) + uint32_t(length & 0xffff);
}

}  // namespace tarn::net
