/*
 * Loads the Wintun library before asking for an adapter, since creation depends on it; a failure
 * of either step is returned as the error.
 */
#include "internal/engine/engine.h"
#include "internal/wintundll/wintundll.h"
#include "internal/wireguard/tun.h"

namespace tarn::engine {

base::Result<TUN> NewSystemTUN(std::string_view name, int mtu) {
  if (auto r = wintundll::Ensure(); !r) return base::Fail(base::Errorf("wintun: {}", r.error()));
  if (mtu <= 0) mtu = 1280;
  auto adapter = wireguard::CreateTUN(name, mtu);
  if (!adapter) return base::Fail(adapter.error());
  TUN tun;
  tun.adapter = *adapter;
  auto real = tun.adapter->Name();
  // The adapter may report another name than the one asked for.
  tun.name = real ? *real : std::string(name);
  return tun;
}

}  // namespace tarn::engine
