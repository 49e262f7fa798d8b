// Fuzz target over the relay's frames as either side reads them: a hello at the relay, its
// acknowledgement and data headers at a node. What decodes must encode back to the same
// bytes, so that neither side reads a frame otherwise than its sender meant it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "internal/relay/frames.h"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> frame(data, size);
  if (auto hello = relay::DecodeHello(frame)) {
    const auto again = relay::EncodeHello(hello->node_id, hello->token);
    if (!std::equal(again.begin(), again.end(), frame.begin(), frame.end())) __builtin_trap();
  }
  if (auto ack = relay::DecodeHelloAck(frame)) {
    std::array<uint8_t, relay::kMaxHelloAckSize> again{};
    const size_t n = relay::EncodeHelloAck(ack->AddressBytes(), ack->port, again);
    if (!std::equal(again.begin(), again.begin() + n, frame.begin(), frame.end())) {
      __builtin_trap();
    }
  }
  if (auto header = relay::ReadDataHeader(frame)) {
    std::array<uint8_t, relay::kDataHeaderSize> again{};
    relay::PutDataHeader(again, header->type, header->node_id);
    if (!std::equal(again.begin(), again.end(), frame.begin())) __builtin_trap();
  }
  return 0;
}
