#include "internal/client/routes/peer_answers.h"

#include "internal/wireguard/messages.h"

namespace tarn::client {

void PeerAnswers::Read(base::Time now, uint64_t rx, uint64_t tx) {
  const bool started_over = rx < rx_ || tx < tx_;  // the peer was set up afresh
  if (read_ && !started_over) {
    if (rx > rx_) {
      answered_ = now;
      waiting_.reset();
    } else if (tx - tx_ > wireguard::kMinTransportSize && !waiting_) {
      // More than a keepalive of ours, which asks for no answer.
      waiting_ = now;
    }
  } else {
    waiting_.reset();
  }
  read_ = true;
  rx_ = rx;
  tx_ = tx;
}

bool PeerAnswers::Silent(base::Time now) const {
  return waiting_ && now - *waiting_ >= kUnansweredLimit;
}

}  // namespace tarn::client
