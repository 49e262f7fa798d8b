/*
 * The first call reads the variable into a function-local static, so later changes to the
 * environment go unnoticed.
 */
#include "internal/wireguard/offload_setting.h"

#include <cstdlib>
#include <string>

namespace tarn::wireguard {

bool OffloadsEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv(std::string(kOffloadsVariable).c_str());
    if (v == nullptr) return true;
    const std::string_view s(v);
    return !(s == "off" || s == "0" || s == "false");
  }();
  return enabled;
}

}  // namespace tarn::wireguard
