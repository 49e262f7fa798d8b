/*
 * Keeps the seen counters as bits in a ring of 64-bit words, so the window moves by clearing words
 * instead of shifting them.
 */
#include "internal/wireguard/replay.h"

#include "internal/wireguard/constants.h"

namespace tarn::wireguard {

bool ReplayWindow::Accept(uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  const uint64_t block = counter / 64;
  if (counter > greatest_) {
    const uint64_t current = greatest_ / 64;
    uint64_t advance = block - current;
    if (advance > kBlocks) advance = kBlocks;
    // Going from 100 to 200 clears blocks 2 and 3; a jump of 128 blocks or more clears the ring
    // once.
    for (uint64_t i = 1; i <= advance; ++i) bits_[(current + i) % kBlocks] = 0;
    greatest_ = counter;
  } else if (greatest_ - counter > kWindowSize) {
    return false;
  }
  uint64_t& word = bits_[block % kBlocks];
  const uint64_t bit = uint64_t(1) << (counter % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayWindow::Reset() {
  bits_.fill(0);
  greatest_ = 0;
}

}  // namespace tarn::wireguard
