// mac1 and mac2 of handshake messages and the cookie replies that a device under load sends.
// CookieChecker is the receiving side (one per device, keyed by our static public key);
// CookieGenerator the sending side (one per peer, keyed by the peer's public key). Both are
// thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "internal/base/clock.h"
#include "internal/wireguard/crypto.h"
#include "internal/wireguard/messages.h"

namespace tarn::wireguard {

class CookieChecker {
 public:
  explicit CookieChecker(base::Clock& clock) : clock_(clock) {}
  // Keys the checker to our static public key; a zero key makes every mac1 invalid.
  void Init(const Key& our_public);
  // mac1 of a received handshake message (the whole message) is valid.
  bool CheckMac1(std::span<const uint8_t> msg);
  // mac2 matches the cookie of `source` (the sender's endpoint bytes).
  bool CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source);
  // A cookie reply to `msg` for `source`, addressed to the message's sender index.
  MessageCookieReply CreateReply(std::span<const uint8_t> msg, uint32_t receiver,
                                 std::span<const uint8_t> source);

 private:
  Mac CookieFor(std::span<const uint8_t> source);

  base::Clock& clock_;
  std::shared_mutex mu_;
  Key mac1_key_{};
  Key cookie_key_{};
  Key secret_{};
  base::MonoTime secret_born_{};
};

class CookieGenerator {
 public:
  explicit CookieGenerator(base::Clock& clock) : clock_(clock) {}
  void Init(const Key& peer_public);
  // Fills mac1, and mac2 while a fresh cookie is held, of an outgoing handshake message.
  void AddMacs(std::span<uint8_t> msg);
  // Takes the cookie of a reply to our last message; false when it does not decrypt.
  bool ConsumeReply(const MessageCookieReply& reply);

 private:
  base::Clock& clock_;
  std::mutex mu_;
  Key mac1_key_{};
  Key cookie_key_{};
  Mac cookie_{};
  base::MonoTime cookie_born_{};
  bool have_cookie_ = false;
  Mac last_mac1_{};
  bool have_sent_mac1_ = false;
};

// Both handshake messages end with mac1 then mac2.
inline size_t Mac1Offset(size_t msg_len) { return msg_len - 2 * kMacLen; }
inline size_t Mac2Offset(size_t msg_len) { return msg_len - kMacLen; }

}  // namespace tarn::wireguard
