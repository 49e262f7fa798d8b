/*
 * Turns localhost into a numeric address, parses that, and lets only a loopback result through.
 */
#include "internal/client/local_api_address.h"

#include <boost/algorithm/string/predicate.hpp>

#include <string>

namespace tarn::client {

base::Result<net::AddrPort> ParseLocalAPIAddress(std::string_view text) {
  auto refused = [&] {
    return base::Fail(base::Errorf(
        "the local API listens only on this PC's loopback address (127.0.0.1, ::1 or "
        "localhost, with a port), not on {:?}",
        text));
  };
  std::string numeric(text);
  const size_t colon = text.rfind(':');
  if (colon != std::string_view::npos &&
      boost::algorithm::iequals(text.substr(0, colon), "localhost")) {
    numeric = "127.0.0.1" + std::string(text.substr(colon));
  }
  auto addr = net::ParseAddrPort(numeric);
  if (!addr || !addr->Addr().IsLoopback()) return refused();
  return net::AddrPort(addr->Addr().Unmap(), addr->Port());
}

}  // namespace tarn::client
