/*
 * Keeps for each key a count of wrong tries and the time of the last one, and works out the wait
 * from the two on demand, so no timer runs. Take checks the wait and counts the try under one
 * lock; Right then lowers the count, or Forget drops the key. Methods ending in Locked expect the
 * caller to hold mu_.
 */
#include "tools/control/guess_limit.h"

#include <algorithm>

namespace tarn::controlserver {

GuessLimit::GuessLimit(base::Clock& clock, GuessLimitOptions opts) : clock_(clock), opts_(opts) {}

// With the default options the fifth wrong try gives 30 s, the sixth 60 s, and the twelfth would
// give 3840 s, cut to 3600 s. The loop stops at the longest wait, so a large count cannot overflow
// the duration.
base::Duration GuessLimit::WaitAfter(int wrong) const {
  if (wrong < opts_.free_tries) return base::Duration::zero();
  base::Duration wait = opts_.first_wait;
  for (int i = opts_.free_tries; i < wrong && wait < opts_.longest_wait; ++i) wait *= 2;
  return std::min(wait, opts_.longest_wait);
}

base::Duration GuessLimit::WaitLocked(const Entry& e, Instant now) const {
  const Instant until = e.last + WaitAfter(e.wrong);
  return now < until ? base::Duration(until - now) : base::Duration::zero();
}

void GuessLimit::MakeRoomLocked(Instant now) {
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.last >= opts_.forget_after; });
  // The empty check matters when max_keys is 0: erasing the end iterator would be undefined.
  if (entries_.size() < opts_.max_keys || entries_.empty()) return;
  entries_.erase(std::ranges::min_element(
      entries_, [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
}

base::Duration GuessLimit::WaitOf(std::string_view key) {
  const Instant now = clock_.Mono();
  std::lock_guard lock(mu_);
  const auto at = entries_.find(key);
  return at == entries_.end() ? base::Duration::zero() : WaitLocked(at->second, now);
}

base::Duration GuessLimit::Take(std::string_view key) {
  const Instant now = clock_.Mono();
  std::lock_guard lock(mu_);
  auto at = entries_.find(key);
  if (at != entries_.end() && now - at->second.last >= opts_.forget_after) {
    entries_.erase(at);
    at = entries_.end();
  }
  if (at == entries_.end()) {
    if (entries_.size() >= opts_.max_keys) MakeRoomLocked(now);
    at = entries_.emplace(std::string(key), Entry{.last = now}).first;
  }
  if (const base::Duration wait = WaitLocked(at->second, now); wait > base::Duration::zero()) {
    return wait;
  }
  ++at->second.wrong;
  at->second.last = now;
  return base::Duration::zero();
}

void GuessLimit::Right(std::string_view key) {
  std::lock_guard lock(mu_);
  const auto at = entries_.find(key);
  if (at == entries_.end()) return;
  if (--at->second.wrong <= 0) entries_.erase(at);
}

void GuessLimit::Forget(std::string_view key) {
  std::lock_guard lock(mu_);
  if (const auto at = entries_.find(key); at != entries_.end()) entries_.erase(at);
}

}  // namespace tarn::controlserver
