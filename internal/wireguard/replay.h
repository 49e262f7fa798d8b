// The sliding window of received transport counters: each counter is accepted once, and
// counters too far behind the greatest one seen are refused. Not thread-safe: the device
// checks counters in its one inbound task.
#pragma once

#include <array>
#include <cstdint>

namespace tarn::wireguard {

class ReplayWindow {
 public:
  // Bits kept; counters more than kWindowSize - 1 behind the greatest are refused.
  static constexpr uint64_t kBlocks = 128;
  static constexpr uint64_t kWindowSize = (kBlocks - 1) * 64;

  // Accepts a counter that is new and inside the window, and marks it as seen.
  bool Accept(uint64_t counter);
  void Reset();

 private:
  std::array<uint64_t, kBlocks> bits_{};
  uint64_t greatest_ = 0;
};

}  // namespace tarn::wireguard
