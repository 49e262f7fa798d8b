// Where the local API listens (Config::local_api): on this PC's loopback interface and nowhere
// else. The API has no login of its own, so an address that other hosts reach, or that a
// shared program or network sharing could forward to, would give them every route. The text
// may name the host as localhost, an address of 127.0.0.0/8 or ::1 (in brackets); whatever
// form it takes, its port is the one the API serves.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/net/ip_addr.h"

namespace tarn::client {

// The address to listen on for host:port text: localhost becomes 127.0.0.1. Any other host,
// a missing or malformed port, or an address off the loopback (0.0.0.0, ::, a LAN address) is
// refused with a text for the person who gave it. Port 0 stands for a free port.
base::Result<net::AddrPort> ParseLocalAPIAddress(std::string_view text);

}  // namespace tarn::client
