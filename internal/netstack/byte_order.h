// Fields of raw packets in network byte order, from the shared home in net.
#pragma once

#include "internal/net/byte_order.h"

namespace tarn::netstack {

using net::Get16;
using net::Get32;
using net::Put16;
using net::Put32;

}  // namespace tarn::netstack
