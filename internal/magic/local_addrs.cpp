/*
 * Sorts out, by byte ranges, which addresses count as usable local ones, with IPv4 and IPv6 judged
 * by separate rules.
 */
#include "internal/magic/core.h"

#include <algorithm>

namespace tarn::magic {
namespace {

const net::Prefix& MeshRange() {
  static const net::Prefix range(Addr::V4({100, 64, 0, 0}), 10);
  return range;
}

}  // namespace

bool UsableLocalAddr(const Addr& raw, bool include_loopback) {
  const Addr a = raw.Unmap();
  if (!a.IsValid()) return false;
  const auto b = a.Bytes();
  if (a.Is4()) {
    if (a.IsUnspecified()) return false;
    if (b[0] == 169 && b[1] == 254) return false;  // link-local
    if (b[0] >= 224 && b[0] <= 239) return false;  // multicast
    if (b[0] == 127) return include_loopback;
    return !MeshRange().Contains(a);
  }
  if (a.IsUnspecified()) return false;
  // The mask keeps the top two bits, so fe80 through febf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  if (b[0] == 0xff) return false;                           // multicast
  const bool loopback = std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) &&
                        b[15] == 1;
  return !loopback;  // ::1 never, even with loopback included
}

}  // namespace tarn::magic
