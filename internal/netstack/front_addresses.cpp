#include "internal/netstack/front_addresses.h"

#include <atomic>
#include <cstdint>

#include "internal/netstack/errors.h"

namespace tarn::netstack::detail {
namespace {

// Front addresses are 240.0.0.0 plus 2 to kLast, taken in turn; an address still open is
// skipped, as Interface::Create refuses it.
constexpr uint32_t kFirst = 2;
constexpr uint32_t kLast = 0x0ffffffe;
constexpr uint32_t kTries = 1u << 20;

std::atomic<uint32_t> g_next_front{0};

net::Addr FrontAddress(uint32_t turn) {
  const uint32_t n = kFirst + turn % (kLast - kFirst + 1);
  return net::Addr::V4({uint8_t(0xf0 | n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
}

}  // namespace

base::Result<std::shared_ptr<Interface>> CreateFrontInterface(int mtu, Interface::OutputFn out) {
  for (uint32_t tries = 0; tries < kTries; ++tries) {
    auto iface = Interface::Create({FrontAddress(g_next_front++), mtu, out});
    if (iface || !base::Is(iface.error(), ErrAddressInUse)) return iface;
  }
  return base::Fail(base::Error(ErrAddressInUse));
}

}  // namespace tarn::netstack::detail
