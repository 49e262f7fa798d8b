// A bound on how often each source address may do something (a new registration without an
// account): a bucket of `burst` turns per address, refilled by one turn every `refill`.
// IPv6 addresses count by their /64, so that one host cannot pose as many. The table forgets
// addresses whose bucket is full again, and holds at most `max_sources`; while it is full of
// busy addresses, addresses not in it are refused. Turns refill on the clock's monotonic
// reading, which a change of the system's time leaves alone. Safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "internal/base/clock.h"

namespace tarn::controlserver {

struct SourceLimitOptions {
  int burst = 20;
  base::Duration refill = std::chrono::minutes(3);
  size_t max_sources = 100000;
};

class SourceLimit {
 public:
  SourceLimit(base::Clock& clock, SourceLimitOptions opts = {});

  // Takes a turn for the address (as the HTTP server reports it); false when it has none.
  bool Take(std::string_view remote_ip);

 private:
  using Instant = std::chrono::steady_clock::time_point;  // the clock's monotonic reading
  using Key = std::array<uint8_t, 9>;  // the address family, then the address or its /64
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Bucket {
    double turns = 0;
    Instant at;
  };

  // The bucket's turns at `now`, refilled since it was last used.
  double TurnsAt(const Bucket& b, Instant now) const;
  void ForgetFull(Instant now);

  base::Clock& clock_;
  const SourceLimitOptions opts_;
  std::mutex mu_;
  std::unordered_map<Key, Bucket, KeyHash> buckets_;
};

}  // namespace tarn::controlserver
