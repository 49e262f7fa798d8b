// Fuzz target over the STUN messages a node and a responder read: binding success responses
// with their (XOR-)MAPPED-ADDRESS among other attributes, and binding requests. A mapped
// address that was read is answered again the way our responder answers, and that answer
// must read back as the same address and transaction.
#include <cstdint>
#include <span>

#include "internal/magic/stun.h"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  (void)magic::IsSTUN(datagram);
  if (auto response = magic::ParseBindingResponse(datagram)) {
    const auto again = magic::ParseBindingResponse(
        magic::EncodeBindingSuccess(response->tx, response->mapped));
    if (!again || again->mapped != response->mapped || again->tx != response->tx) {
      __builtin_trap();
    }
  }
  if (auto tx = magic::ReadBindingRequest(datagram)) {
    const auto answer = magic::EncodeBindingSuccess(*tx, net::AddrPort());
    if (!magic::IsSTUN(answer)) __builtin_trap();
  }
  return 0;
}
