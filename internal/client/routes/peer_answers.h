// Whether a peer answers the traffic sent to it, judged from its byte counters read now and
// then. A live peer's WireGuard answers every data packet within its keepalive timeout (with a
// keepalive of its own when it has nothing else to send), so traffic that has waited longer
// than the keepalive and rekey timeouts together means the peer does not answer, long before
// its last handshake grows old.
//
// Thread-safety: none; the owner reads and feeds it under its own lock.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/base/time.h"
#include "internal/wireguard/constants.h"

namespace tarn::client {

inline constexpr base::Duration kUnansweredLimit =
    wireguard::kKeepaliveTimeout + wireguard::kRekeyTimeout;

class PeerAnswers {
 public:
  // One reading of the peer's counters at `now`.
  void Read(base::MonoTime now, uint64_t rx, uint64_t tx);
  // Traffic sent to the peer has waited kUnansweredLimit or longer for anything back.
  bool Silent(base::MonoTime now) const;
  // Something came from the peer after `since`.
  bool AnsweredAfter(base::MonoTime since) const { return answered_ > since; }
  // Forgets every reading, for another peer.
  void Reset() { *this = PeerAnswers{}; }

 private:
  bool read_ = false;
  base::MonoTime read_at_{};
  uint64_t rx_ = 0, tx_ = 0;
  base::MonoTime answered_{};              // the reading that last saw bytes come in
  std::optional<base::MonoTime> waiting_;  // the first reading that saw traffic go out since then
};

}  // namespace tarn::client
