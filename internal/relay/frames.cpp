/*
 * Packs and unpacks relay frames at fixed byte offsets, with the type in byte 0 and big-endian
 * numbers after it. Each decoder checks the length before it looks at the type, so an empty frame
 * is refused without being read, and a mismatch gives no value.
 */
#include "internal/relay/frames.h"

#include <algorithm>

namespace tarn::relay {
namespace {

void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

std::array<uint8_t, kHelloSize> EncodeHello(uint32_t node_id, const Token& token) {
  std::array<uint8_t, kHelloSize> out{};
  out[0] = kTypeHello;
  Put32(&out[1], node_id);
  // One type byte and four id bytes put the token at offset 5, and its 16 bytes fill the frame to
  // exactly 21.
  std::copy(token.begin(), token.end(), out.begin() + 5);
  return out;
}

std::optional<Hello> DecodeHello(std::span<const uint8_t> frame) {
  if (frame.size() != kHelloSize || frame[0] != kTypeHello) return std::nullopt;
  Hello h;
  h.node_id = Get32(&frame[1]);
  std::copy(frame.begin() + 5, frame.end(), h.token.begin());
  return h;
}

size_t EncodeHelloAck(std::span<const uint8_t> ip, uint16_t port,
                      std::span<uint8_t, kMaxHelloAckSize> out) {
  if (ip.size() != 4 && ip.size() != 16) return 0;
  out[0] = kTypeHelloAck;
  out[1] = uint8_t(port >> 8);
  out[2] = uint8_t(port);
  std::copy(ip.begin(), ip.end(), out.begin() + 3);
  return 3 + ip.size();
}

std::optional<HelloAck> DecodeHelloAck(std::span<const uint8_t> frame) {
  if (frame.size() < 3 || frame[0] != kTypeHelloAck) return std::nullopt;
  // Three bytes precede the address, so 7 means IPv4 and 19 means IPv6. This also bounds the copy
  // below to the 16 bytes of ack.ip.
  if (frame.size() != 7 && frame.size() != 19) return std::nullopt;
  HelloAck ack;
  // Bytes 0x1F 0x90 give 0x1F90, port 8080.
  ack.port = uint16_t(frame[1] << 8 | frame[2]);
  ack.ip_len = uint8_t(frame.size() - 3);
  std::copy(frame.begin() + 3, frame.end(), ack.ip.begin());
  return ack;
}

void PutDataHeader(std::span<uint8_t> buf, uint8_t type, uint32_t node_id) {
  buf[0] = type;
  Put32(&buf[1], node_id);
}

std::optional<DataHeader> ReadDataHeader(std::span<const uint8_t> frame) {
  if (frame.size() < kDataHeaderSize) return std::nullopt;
  if (frame[0] != kTypeDataToRelay && frame[0] != kTypeDataFromRelay) return std::nullopt;
  return DataHeader{.type = frame[0], .node_id = Get32(&frame[1])};
}

}  // namespace tarn::relay
