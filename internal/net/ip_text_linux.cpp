#include "internal/net/ip_text.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

namespace tarn::net::detail {

std::string FormatIp(std::span<const uint8_t> bytes) {
  // The common case without the C library's formatted printing: peer lists write thousands.
  if (bytes.size() == 4) {
    char buf[16];
    char* end = buf;
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) *end++ = '.';
      end = std::to_chars(end, buf + sizeof buf, bytes[i]).ptr;
    }
    return std::string(buf, end);
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::optional<Addr> ParseIp(const std::string& text) {
  if (text.find(':') != std::string::npos) {
    std::array<uint8_t, 16> b{};
    if (inet_pton(AF_INET6, text.c_str(), b.data()) == 1) return Addr::V6(b);
    return std::nullopt;
  }
  std::array<uint8_t, 4> b{};
  // inet_pton refuses the shortened and octal forms inet_aton would take.
  if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) return Addr::V4(b);
  return std::nullopt;
}

}  // namespace tarn::net::detail
