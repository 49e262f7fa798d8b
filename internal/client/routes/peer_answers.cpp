#include "internal/client/routes/peer_answers.h"

#include <algorithm>

#include "internal/wireguard/messages.h"

namespace tarn::client {

void PeerAnswers::Read(base::MonoTime now, uint64_t rx, uint64_t tx) {
  const bool started_over = rx < rx_ || tx < tx_;  // the peer was set up afresh
  if (read_ && !started_over) {
    // Keepalives of ours ask for no answer: at most one per keepalive timeout.
    const uint64_t keepalives =
        wireguard::kMinTransportSize *
        (1 + static_cast<uint64_t>(std::max<base::Duration>(now - read_at_, {}) /
                                   wireguard::kKeepaliveTimeout));
    if (rx > rx_) {
      answered_ = now;
      waiting_.reset();
    } else if (tx - tx_ > keepalives && !waiting_) {
      waiting_ = now;
    }
  } else {
    waiting_.reset();
  }
  read_ = true;
  read_at_ = now;
  rx_ = rx;
  tx_ = tx;
}

bool PeerAnswers::Silent(base::MonoTime now) const {
  return waiting_ && now - *waiting_ >= kUnansweredLimit;
}

}  // namespace tarn::client
