/*
 * Replaces out-of-range numbers in decoded control records, with one BoundNumbers overload for
 * each record type that has such a number.
 */
#include "internal/control/bounds.h"

namespace tarn::control {

int64_t BoundPollSeconds(int64_t seconds) {
  // Values are replaced, not clamped: 7200 gives 15, not 3600.
  return seconds >= kMinPollSeconds && seconds <= kMaxPollSeconds ? seconds : kDefaultPollSeconds;
}

void BoundNumbers(RegisterResponse& reply) {
  reply.poll_seconds = BoundPollSeconds(reply.poll_seconds);
}

void BoundNumbers(MapResponse& reply) {
  reply.poll_seconds = BoundPollSeconds(reply.poll_seconds);
}

void BoundNumbers(ExitConfig& reply) {
  if (reply.mtu < kMinTunnelMTU || reply.mtu > kMaxTunnelMTU) reply.mtu = 0;
}

}  // namespace tarn::control
