// IP addresses, prefixes and address-port pairs as the configuration text writes them. An
// IPv4 address is kept as 4 bytes; an IPv4-mapped IPv6 address stays IPv6 unless Unmap() is
// called. Plain values; safe to copy between threads.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarn::net {

class Addr {
 public:
  Addr() = default;
  static Addr V4(std::array<uint8_t, 4> b);
  static Addr V6(std::array<uint8_t, 16> b);
  // From 4 or 16 raw bytes; the unset address for any other length.
  static Addr FromBytes(std::span<const uint8_t> b);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  int BitLen() const { return bits_; }
  // 0.0.0.0 or ::, the address that stands for every local address.
  bool IsUnspecified() const;
  // An address of this machine's loopback interface: 127.0.0.0/8 or ::1 (also IPv4-mapped).
  bool IsLoopback() const;
  // The plain IPv4 address of an IPv4-mapped IPv6 address; others unchanged.
  Addr Unmap() const;
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), size_t(bits_ / 8)}; }
  std::string String() const;

  auto operator<=>(const Addr&) const = default;
  bool operator==(const Addr&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t bits_ = 0;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(net::Addr addr, int bits) : addr_(addr), bits_(bits) {}
  const net::Addr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  // The prefix with the host bits cleared.
  Prefix Masked() const;
  bool Contains(const net::Addr& a) const;
  // "100.64.0.5/10"
  std::string String() const;
  bool operator==(const Prefix&) const = default;

 private:
  net::Addr addr_;
  int bits_ = 0;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(net::Addr addr, uint16_t port) : addr_(addr), port_(port) {}
  const net::Addr& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  // "1.2.3.4:51820" or "[2001:db8::1]:51820".
  std::string String() const;
  bool operator==(const AddrPort&) const = default;

 private:
  net::Addr addr_;
  uint16_t port_ = 0;
};

inline constexpr base::ErrorKind ErrBadAddress{"net: bad address"};

// Dotted IPv4 or RFC 4291 IPv6 text (no zone).
base::Result<Addr> ParseAddr(std::string_view text);
// "address/bits"; the address is kept as written (call Masked() to clear host bits).
base::Result<Prefix> ParsePrefix(std::string_view text);
// "1.2.3.4:5" or "[v6]:5".
base::Result<AddrPort> ParseAddrPort(std::string_view text);

}  // namespace tarn::net
