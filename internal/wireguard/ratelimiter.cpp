/*
 * Meters each source with credit kept as time: waiting earns it one for one up to a cap, and an
 * allowed message spends kCost. Idle buckets are swept out inside Allow, at most about once per
 * kIdle.
 */
#include "internal/wireguard/ratelimiter.h"

#include <algorithm>

namespace tarn::wireguard {
namespace {

// In nanoseconds before dividing: a second divided in whole seconds would be zero.
constexpr base::Duration kCost = base::Duration(std::chrono::seconds(1)) / Ratelimiter::kPacketsPerSecond;
static_assert(kCost > base::Duration::zero());
// 50 ms a message makes 250 ms when full. Refilling takes less than kIdle, so a bucket dropped as
// idle would have been full anyway.
constexpr base::Duration kMaxTokens = kCost * Ratelimiter::kBurst;
constexpr base::Duration kIdle = std::chrono::seconds(1);

}  // namespace

bool Ratelimiter::Allow(const net::Addr& source) {
  net::Addr a = source.Unmap();
  std::array<uint8_t, 9> key{};
  auto b = a.Bytes();
  key[0] = a.Is4() ? 4 : 6;
  std::copy_n(b.begin(), std::min<size_t>(b.size(), 8), key.begin() + 1);  // IPv6: the /64

  std::lock_guard lock(mu_);
  const base::MonoTime now = clock_.Mono();
  if (now - last_sweep_ > kIdle) {
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > kIdle; });
    last_sweep_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(key);
  Bucket& bucket = it->second;
  if (fresh) {
    bucket.tokens = kMaxTokens - kCost;
    bucket.last = now;
    return true;
  }
  bucket.tokens = std::min<base::Duration>(kMaxTokens, bucket.tokens + (now - bucket.last));
  // Moves on even when the message is refused, because the elapsed time is already in tokens and
  // would otherwise be credited twice.
  bucket.last = now;
  if (bucket.tokens < kCost) return false;
  bucket.tokens -= kCost;
  return true;
}

size_t Ratelimiter::Tracked() {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace tarn::wireguard
