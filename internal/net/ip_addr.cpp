/*
 * Holds IP addresses, prefixes and address-port pairs as values and converts them to and from
 * text. An address keeps its bytes in network order at the front of a 16-byte array, with a bit
 * length of 32 or 128 that tells the families apart. ParsePrefix and ParseAddrPort split their
 * text and leave the address part to ParseAddr; bad input to the three gives ErrBadAddress with
 * the whole text quoted.
 */
#include "internal/net/ip_addr.h"

#include <algorithm>
#include <charconv>

#include "internal/net/ip_text.h"

namespace tarn::net {

Addr Addr::V4(std::array<uint8_t, 4> b) {
  Addr a;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  a.bits_ = 32;
  return a;
}

Addr Addr::V6(std::array<uint8_t, 16> b) {
  Addr a;
  a.bytes_ = b;
  a.bits_ = 128;
  return a;
}

Addr Addr::FromBytes(std::span<const uint8_t> b) {
  Addr a;
  // Any length but 4 or 16 gives a default-constructed Addr, not an error, so callers have to
  // check the result.
  if (b.size() != 4 && b.size() != 16) return a;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  a.bits_ = uint8_t(b.size() * 8);
  return a;
}

bool Addr::IsUnspecified() const {
  const auto b = Bytes();
  // all_of is true for an empty range, so validity has to be tested as well.
  return IsValid() && std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

bool Addr::IsLoopback() const {
  const Addr a = Unmap();
  if (a.Is4()) return a.bytes_[0] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  return a.Is6() && a.bytes_ == kV6Loopback;
}

// Turns ::ffff:a.b.c.d into the IPv4 address in its last 4 bytes; other addresses come back
// unchanged.
Addr Addr::Unmap() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!Is6() || !std::equal(kMapped, kMapped + 12, bytes_.begin())) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string Addr::String() const {
  if (!IsValid()) return "invalid IP";
  return detail::FormatIp(Bytes());
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  std::array<uint8_t, 16> b{};
  auto src = addr_.Bytes();
  std::copy(src.begin(), src.end(), b.begin());
  for (int i = 0; i < addr_.BitLen(); ++i) {
    // Bit 0 is the highest bit of the first byte, hence the shift down from 0x80.
    if (i >= bits_) b[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
  }
  return Prefix(Addr::FromBytes(std::span<const uint8_t>(b.data(), src.size())), bits_);
}

// The families must match: an IPv4-mapped IPv6 address is not unmapped here, so it is in no IPv4
// prefix.
bool Prefix::Contains(const net::Addr& a) const {
  if (!IsValid() || a.BitLen() != addr_.BitLen()) return false;
  auto x = a.Bytes();
  auto y = addr_.Bytes();
  int full = bits_ / 8;
  if (!std::equal(x.begin(), x.begin() + full, y.begin())) return false;
  // This return also keeps a full-length prefix from reading past the address: for /32 `full` is
  // 4, one beyond the last byte. A /0 ends here too and contains every address of its family.
  if (bits_ % 8 == 0) return true;
  // Leaves the leading bits in the low byte: for /20, 0xff00 >> 4 is 0x0ff0, cut to 0xf0.
  uint8_t mask = uint8_t(0xff00 >> (bits_ % 8));
  return (x[full] & mask) == (y[full] & mask);
}

std::string Prefix::String() const { return addr_.String() + "/" + std::to_string(bits_); }

std::string AddrPort::String() const {
  // The brackets keep the port apart from the address's own colons, and ParseAddrPort asks for
  // them.
  if (addr_.Is6()) return "[" + addr_.String() + "]:" + std::to_string(port_);
  return addr_.String() + ":" + std::to_string(port_);
}

base::Result<Addr> ParseAddr(std::string_view text) {
  if (auto a = detail::ParseIp(std::string(text))) return *a;
  return base::Fail(base::KindErrorf(ErrBadAddress, "net: bad IP address \"{}\"", text));
}

base::Result<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  auto bad = [&] {
    return base::Fail(base::KindErrorf(ErrBadAddress, "net: bad IP prefix \"{}\"", text));
  };
  if (slash == std::string_view::npos) return bad();
  auto addr = ParseAddr(text.substr(0, slash));
  if (!addr) return bad();
  auto digits = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  // The number must use up all the text, so "24x" fails, and must fit the family, so /33 fails for
  // IPv4. "08" is refused for its leading zero, while a lone "0" passes.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || bits < 0 ||
      bits > addr->BitLen() || (digits.size() > 1 && digits[0] == '0')) {
    return bad();
  }
  // Host bits are not cleared here; call Masked() for the network address.
  return Prefix(*addr, bits);
}

base::Result<AddrPort> ParseAddrPort(std::string_view text) {
  auto bad = [&] {
    return base::Fail(
        base::KindErrorf(ErrBadAddress, "net: bad address and port \"{}\"", text));
  };
  // The last colon separates the port: "[::1]:80" splits into "[::1]" and "80".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  auto host = text.substr(0, colon);
  auto port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return bad();
  } else if (host.find(':') != std::string_view::npos) {
    return bad();  // IPv6 needs brackets
  }
  auto addr = ParseAddr(host);
  if (!addr) return bad();
  // Wider than 16 bits, so 65536 is read whole and then refused instead of wrapping to 0. Unlike a
  // prefix length, a port may have leading zeros.
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return bad();
  }
  return AddrPort(*addr, uint16_t(port));
}

}  // namespace tarn::net
