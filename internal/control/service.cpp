/*
 * Turns a user's description of a shared program into one canonical form or a refusal, and writes
 * the addresses derived from it. NormalizeService takes the fields in order and stops at the first
 * broken rule; the helpers above it clean text and parse IPv4 hosts. The canonical form uses an
 * empty host for this PC and target port 0 for "same as port". The last port check relies on that
 * form, so it has to follow the host and target steps. Target and Address read the stored fields
 * without validating them.
 */
#include "internal/control/service.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>

namespace tarn::control {
namespace {

// Length of the white-space character at s[i] (Unicode White_Space, as users may paste it
// from anywhere), or 0 when the character there is not white space.
size_t SpaceAt(std::string_view s, size_t i) {
  // Reads past the end give 0, so a multi-byte character cut off at the end matches nothing.
  const auto b = [&](size_t k) { return k < s.size() ? static_cast<uint8_t>(s[k]) : 0; };
  const uint8_t c = b(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;  // NEL, no-break space
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80) {
    const uint8_t t = b(i + 2);
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// The words of s joined by single blanks.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    if (const size_t n = SpaceAt(s, i); n > 0) {
      gap = true;
      i += n;
      continue;
    }
    // The blank is written only when another word follows, which drops leading and trailing space.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += s[i++];
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // The result is a view into s and must not outlive it. For " HTTPS ", start is 1 and end is 6.
  size_t start = std::string_view::npos;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    if (const size_t n = SpaceAt(s, i); n > 0) {
      i += n;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    end = ++i;
  }
  return start == std::string_view::npos ? std::string_view() : s.substr(start, end - start);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A dotted-quad IPv4 address: four decimal parts of 0 to 255 without leading zeros.
std::optional<uint32_t> ParseIPv4(std::string_view s) {
  uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    uint32_t v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    // The loop reads up to four digits so that a part that is too long is seen here as n == 4,
    // while v stays too small to overflow.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    addr = addr << 8 | v;
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return addr;
}

std::string FormatIPv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

struct Range {
  uint32_t base;
  int bits;
  bool Contains(uint32_t a) const { return (a ^ base) >> (32 - bits) == 0; }
};

// The office-network ranges; the last one means this PC.
constexpr std::array<Range, 4> kOfficeRanges{{
    {0x0A000000, 8},   // 10.0.0.0/8
    {0xAC100000, 12},  // 172.16.0.0/12
    {0xC0A80000, 16},  // 192.168.0.0/16
    {0x7F000000, 8},   // 127.0.0.0/8
}};
// Refers to the last entry, so loopback must stay at the end of the array.
constexpr const Range& kLoopback = kOfficeRanges.back();

// Counts UTF-8 bytes, so a name with accents or symbols reaches the limit with fewer characters.
constexpr size_t kMaxNameBytes = 40;

// The host in canonical form ("" for this PC), or the message for the user.
base::Result<std::string> NormalizeHost(std::string_view raw) {
  const std::string_view host = TrimSpace(raw);
  if (host.empty()) return std::string();
  const auto addr = ParseIPv4(host);
  if (!addr) {
    return base::Fail(
        base::Error("enter the office device's address as four numbers, like 192.168.1.50"));
  }
  bool office = false;
  for (const Range& r : kOfficeRanges) office = office || r.Contains(*addr);
  if (!office) {
    return base::Fail(
        base::Error("only addresses on the office network can be shared "
                    "(192.168.x.x, 10.x.x.x or 172.16\u201331.x.x)"));
  }
  // Every loopback address becomes "", so that later checks recognize this PC by the empty host
  // alone.
  if (kLoopback.Contains(*addr)) return std::string();
  return FormatIPv4(*addr);
}

}  // namespace

base::Result<Service> NormalizeService(const Service& in, int64_t local_api_port) {
  Service out;
  out.name = CollapseSpace(in.name);
  if (out.name.empty()) return base::Fail(base::Error("give the program a name"));
  if (out.name.size() > kMaxNameBytes) {
    return base::Fail(base::Error("the name is too long (40 characters at most)"));
  }
  if (in.port < 1 || in.port > 65535) {
    return base::Fail(base::Error("the port must be between 1 and 65535"));
  }
  // Applies to any host, because the published port is opened on the node's own mesh address.
  if (in.port == kBackupStorePort || in.port == kRemoteDesktopPort) {
    return base::Fail(base::Error("NEXLOR Tarn uses that port itself"));
  }
  out.port = in.port;
  out.scheme = AsciiLower(TrimSpace(in.scheme));
  if (!out.scheme.empty() && out.scheme != "http" && out.scheme != "https" &&
      out.scheme != "printer") {
    return base::Fail(base::Error("the kind must be http, https, printer or empty"));
  }
  auto host = NormalizeHost(in.host);
  if (!host) return base::Fail(host.error());
  out.host = std::move(*host);
  if (in.target_port < 0 || in.target_port > 65535) {
    return base::Fail(base::Error("the device's port must be between 1 and 65535"));
  }
  // One spelling for the same forwarding, so equal programs compare equal.
  out.target_port = in.target_port == in.port ? 0 : in.target_port;
  // Forwarded to a port of the service itself, every peer could call it through the program.
  const int64_t target = out.target_port == 0 ? out.port : out.target_port;
  // The default API port stays refused even when local_api_port names another one.
  if (out.host.empty() && (target == kLocalApiPort || target == local_api_port ||
                          target == kBackupStorePort || target == kRemoteDesktopPort)) {
    return base::Fail(base::Errorf("NEXLOR Tarn uses port {} of this PC itself", target));
  }
  return out;
}

std::string Service::Target() const {
  const std::string_view h = host.empty() ? std::string_view("127.0.0.1") : host;
  const int64_t p = target_port == 0 ? port : target_port;
  if (h.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", h, p);
  return fmt::format("{}:{}", h, p);
}

// Uses port, not target_port, since peers connect to the node.
std::string Service::Address(std::string_view ip) const {
  if (scheme == "http" || scheme == "https") return fmt::format("{}://{}:{}/", scheme, ip, port);
  return fmt::format("{}:{}", ip, port);
}

}  // namespace tarn::control
