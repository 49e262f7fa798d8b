// Limits handshake messages per source address while the device is under load: a token
// bucket per IPv4 address or IPv6 /64, 20 a second with bursts of 5. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/net/ip_addr.h"

namespace tarn::wireguard {

class Ratelimiter {
 public:
  static constexpr int kPacketsPerSecond = 20;
  static constexpr int kBurst = 5;

  explicit Ratelimiter(base::Clock& clock) : clock_(clock) {}
  // Takes a token for the source; false when its bucket is empty.
  bool Allow(const net::Addr& source);
  size_t Tracked();

 private:
  struct Bucket {
    base::MonoTime last{};
    base::Duration tokens{};
  };
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::array<uint8_t, 9>, Bucket> buckets_;
  base::MonoTime last_sweep_{};
};

}  // namespace tarn::wireguard
