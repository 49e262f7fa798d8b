/*
 * Computes and checks the two MACs that close a handshake message, and seals and opens the cookies
 * behind the second. The receiving side makes a cookie by keying a MAC over the sender's endpoint
 * bytes with a rotating secret, so it stores nothing per sender. The sending side opens the reply,
 * keeps the cookie and keys mac2 with it until it ages out.
 */
#include "internal/wireguard/cookie.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

#include "internal/wireguard/constants.h"

namespace tarn::wireguard {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes Label(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Both sides hash the same label and public key, so they reach equal keys without exchanging any;
// the labels keep the two keys apart.
void DeriveKeys(const Key& pub, Key& mac1_key, Key& cookie_key) {
  mac1_key = Blake2s({Label(kLabelMac1), pub});
  cookie_key = Blake2s({Label(kLabelCookie), pub});
}

}  // namespace

void CookieChecker::Init(const Key& our_public) {
  std::unique_lock lock(mu_);
  DeriveKeys(our_public, mac1_key_, cookie_key_);
  secret_born_ = base::MonoTime{};
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) {
  const size_t off = Mac1Offset(msg.size());
  std::shared_lock lock(mu_);
  Mac want = KeyedMac(mac1_key_, msg.first(off));
  return ConstantTimeEqual(want, msg.subspan(off, kMacLen));
}

Mac CookieChecker::CookieFor(std::span<const uint8_t> source) {
  // The secret changes every two minutes, so a cookie stops working soon after.
  {
    std::shared_lock lock(mu_);
    if (clock_.Mono() - secret_born_ < kCookieRefreshTime) return KeyedMac(secret_, source);
  }
  // Another thread may have renewed the secret between the two locks, so its age is tested again;
  // a second renewal would void cookies just handed out.
  std::unique_lock lock(mu_);
  const base::MonoTime now = clock_.Mono();
  if (now - secret_born_ >= kCookieRefreshTime) {
    randombytes_buf(secret_.data(), secret_.size());
    secret_born_ = now;
  }
  return KeyedMac(secret_, source);
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source) {
  Mac cookie = CookieFor(source);
  const size_t off = Mac2Offset(msg.size());
  Mac want = KeyedMac(cookie, msg.first(off));
  return ConstantTimeEqual(want, msg.subspan(off, kMacLen));
}

MessageCookieReply CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiver,
                                              std::span<const uint8_t> source) {
  MessageCookieReply reply{};
  reply.type = kMessageCookieReply;
  reply.receiver = receiver;
  randombytes_buf(reply.nonce, sizeof reply.nonce);
  // CookieFor locks mu_ itself, so it must return before the shared lock below is taken.
  Mac cookie = CookieFor(source);
  Bytes mac1 = msg.subspan(Mac1Offset(msg.size()), kMacLen);
  std::shared_lock lock(mu_);
  XSeal(reply.encrypted_cookie, cookie_key_, reply.nonce, cookie, mac1);
  return reply;
}

void CookieGenerator::Init(const Key& peer_public) {
  std::lock_guard lock(mu_);
  DeriveKeys(peer_public, mac1_key_, cookie_key_);
  have_cookie_ = false;
  have_sent_mac1_ = false;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  const size_t off1 = Mac1Offset(msg.size());
  const size_t off2 = Mac2Offset(msg.size());
  std::lock_guard lock(mu_);
  // mac2 also covers mac1, so mac1 is written first: in a 148-byte message mac1 covers bytes 0 to
  // 115 and mac2 bytes 0 to 131.
  last_mac1_ = KeyedMac(mac1_key_, msg.first(off1));
  std::memcpy(msg.data() + off1, last_mac1_.data(), kMacLen);
  have_sent_mac1_ = true;
  if (have_cookie_ && clock_.Mono() - cookie_born_ < kCookieUsableTime) {
    Mac mac2 = KeyedMac(cookie_, msg.first(off2));
    std::memcpy(msg.data() + off2, mac2.data(), kMacLen);
  } else {
    std::memset(msg.data() + off2, 0, kMacLen);
  }
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
  std::lock_guard lock(mu_);
  if (!have_sent_mac1_) return false;
  Mac cookie;
  if (!XOpen(cookie.data(), cookie_key_, reply.nonce,
             Bytes(reply.encrypted_cookie, sizeof reply.encrypted_cookie), last_mac1_)) {
    return false;
  }
  cookie_ = cookie;
  cookie_born_ = clock_.Mono();
  have_cookie_ = true;
  // A message we sent accepts one cookie; a repeated reply is refused until AddMacs runs again. A
  // reply that fails to open leaves the flag set.
  have_sent_mac1_ = false;
  return true;
}

}  // namespace tarn::wireguard
