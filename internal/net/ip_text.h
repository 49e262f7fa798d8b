// The system's text forms of raw IP addresses, behind the platform layer so that the address
// types stay portable. Package-internal; plain functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "internal/net/ip_addr.h"

namespace tarn::net::detail {

// Dotted IPv4 text of 4 bytes, or RFC 5952 IPv6 text of 16.
std::string FormatIp(std::span<const uint8_t> bytes);
// The address of dotted IPv4 text (no shortened or octal forms) or of IPv6 text (no zone).
std::optional<Addr> ParseIp(const std::string& text);

}  // namespace tarn::net::detail
