// The ranges a node accepts for the numbers that come from the control server (and from a
// state file that kept them): a value outside its range is a server's mistake or an
// attacker's, and falls back to the default, so that a sync period is never made by an
// overflowing conversion and a tunnel never gets an MTU no packet can have. Applied where the
// records are decoded. Plain functions; safe from any thread.
#pragma once

#include <cstdint>

#include "internal/control/exit.h"
#include "internal/control/messages.h"

namespace tarn::control {

inline constexpr int64_t kDefaultPollSeconds = 15;
inline constexpr int64_t kMinPollSeconds = 1;
inline constexpr int64_t kMaxPollSeconds = 3600;
// An IPv4 link's smallest MTU, and the largest an IP packet allows.
inline constexpr int64_t kMinTunnelMTU = 576;
inline constexpr int64_t kMaxTunnelMTU = 65535;

// The sync interval in seconds: the value within its range, else kDefaultPollSeconds (also
// for 0 or less, which means the default).
int64_t BoundPollSeconds(int64_t seconds);

void BoundNumbers(RegisterResponse& reply);
void BoundNumbers(MapResponse& reply);
// An MTU outside its range becomes 0, the tunnel's default.
void BoundNumbers(ExitConfig& reply);

}  // namespace tarn::control
