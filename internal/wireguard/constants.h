// The protocol's constants, under the names the protocol gives them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarn::wireguard {

using namespace std::chrono_literals;

inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieRefreshTime = 120s;
// A cookie older than this is not used for mac2, so it cannot expire in flight.
inline constexpr auto kCookieUsableTime = 115s;
// Handshake retries before giving up: Rekey-Attempt-Time over Rekey-Timeout.
inline constexpr int kMaxTimerHandshakes = int(kRekeyAttemptTime / kRekeyTimeout);
inline constexpr auto kRekeyTimeoutJitterMax = 334ms;
// At most one initiation per peer is consumed in this time, against floods of fresh ones.
inline constexpr auto kHandshakeInitiationRate = 20ms;

// Packets held for a peer while its handshake runs.
inline constexpr size_t kMaxStagedPackets = 128;
// Handshake messages waiting for the handshake task; above an eighth of it the device
// counts as under load and asks for cookies.
inline constexpr size_t kHandshakeQueueSize = 1024;
inline constexpr size_t kUnderLoadQueueLength = kHandshakeQueueSize / 8;
inline constexpr auto kUnderLoadAfterTime = 1s;

// Plaintext is padded to a multiple of this.
inline constexpr size_t kPaddingMultiple = 16;
inline constexpr size_t kMaxMessageSize = 65535;
inline constexpr int kDefaultMTU = 1420;

}  // namespace tarn::wireguard
