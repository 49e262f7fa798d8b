/*
 * Take turns the address text into a key, finds or makes its bucket under the lock, refills it for
 * the time since its last use, and spends a turn if a whole one is there.
 */
#include "tools/control/source_limit.h"

#include <algorithm>

#include "internal/net/ip_addr.h"

namespace tarn::controlserver {

size_t SourceLimit::KeyHash::operator()(const Key& k) const {
  size_t h = 0;
  for (const uint8_t b : k) h = h * 131 + b;
  return h;
}

SourceLimit::SourceLimit(base::Clock& clock, SourceLimitOptions opts)
    : clock_(clock), opts_(opts) {}

double SourceLimit::TurnsAt(const Bucket& b, Instant now) const {
  const double refilled = std::chrono::duration<double>(now - b.at) / opts_.refill;
  // Take reads the clock before it locks, so another thread may already have stored a later b.at;
  // the max with 0 keeps such a negative refill from costing turns.
  return std::min<double>(opts_.burst, b.turns + std::max(refilled, 0.0));
}

void SourceLimit::ForgetFull(Instant now) {
  std::erase_if(buckets_, [&](const auto& e) { return TurnsAt(e.second, now) >= opts_.burst; });
}

bool SourceLimit::Take(std::string_view remote_ip) {
  // Text that does not parse leaves the key without a family, so all such callers share one
  // bucket.
  Key key{};
  if (auto addr = net::ParseAddr(remote_ip)) {
    const net::Addr a = addr->Unmap();
    const auto bytes = a.Bytes();
    key[0] = a.Is4() ? 4 : 6;
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 8), key.begin() + 1);
  }
  const Instant now = clock_.Mono();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= opts_.max_sources) ForgetFull(now);
    if (buckets_.size() >= opts_.max_sources) return false;
    it = buckets_.emplace(key, Bucket{static_cast<double>(opts_.burst), now}).first;
  }
  Bucket& b = it->second;
  b.turns = TurnsAt(b, now);
  b.at = now;
  if (b.turns < 1) return false;
  b.turns -= 1;
  return true;
}

}  // namespace tarn::controlserver
