/*
 * Parses an address and turns it into a counting key, cutting IPv6 to its first 8 bytes.
 */
#include "internal/httpserve/address_key.h"

#include <boost/asio/ip/address.hpp>

namespace tarn::httpserve {

std::string AddressKey(std::string_view ip) {
  namespace ip_ns = boost::asio::ip;
  boost::system::error_code ec;
  const ip_ns::address addr = ip_ns::make_address(ip, ec);
  if (ec) return std::string(ip);
  if (addr.is_v4()) return addr.to_string();
  const ip_ns::address_v6 v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return ip_ns::make_address_v4(ip_ns::v4_mapped, v6).to_string();
  ip_ns::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip_ns::address_v6(bytes).to_string() + "/64";
}

}  // namespace tarn::httpserve
