// The key under which a server counts what one caller address holds. An IPv4 address counts
// whole (an IPv4-mapped IPv6 address as its IPv4 form); an IPv6 address counts by its /64,
// the least that one host or site is given, so that a caller cannot pose as many by taking
// more addresses of its own prefix. Text that is no address counts as itself.
#pragma once

#include <string>
#include <string_view>

namespace tarn::httpserve {

std::string AddressKey(std::string_view ip);

}  // namespace tarn::httpserve
