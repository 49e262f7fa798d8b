/*
 * Builds and parses STUN binding messages for both sides: the client sends a request and reads its
 * mapped address from the success response, and the server reads a request and encodes that
 * response. The random transaction id made with the request comes back in the response, which lets
 * the caller pair the two. Lengths are checked before the bytes they cover are read.
 */
#include "internal/magic/stun.h"

#include <algorithm>

#include "internal/base/random.h"

namespace tarn::magic {
namespace {

using net::Addr;
using net::AddrPort;

constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr uint8_t kFamilyIPv6 = 0x02;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void PutHeader(uint8_t* p, uint16_t type, uint16_t length, const TxID& tx) {
  Put16(p, type);
  Put16(p + 2, length);
  Put16(p + 4, uint16_t(kSTUNMagicCookie >> 16));
  Put16(p + 6, uint16_t(kSTUNMagicCookie));
  std::copy(tx.begin(), tx.end(), p + 8);
}

// The address of a MAPPED-ADDRESS or XOR-MAPPED-ADDRESS value, or nothing when its family
// or length does not fit. `message` is the whole message, whose bytes 4-19 the XOR uses.
std::optional<AddrPort> ReadAddressValue(std::span<const uint8_t> value, bool xored,
                                         std::span<const uint8_t> message) {
  const uint8_t family = value[1];
  uint16_t port = Get16(&value[2]);
  size_t len = 0;
  // The length is not tested here: the caller passes at least 8 bytes, which covers the 4-byte
  // prefix and an IPv4 address.
  if (family == kFamilyIPv4) {
    len = 4;
  } else if (family == kFamilyIPv6 && value.size() >= 20) {
    len = 16;
  } else {
    return std::nullopt;
  }
  uint8_t ip[16];
  std::copy_n(value.begin() + 4, len, ip);
  if (xored) {
    // The port is XORed with the cookie's upper half, 0x2112: a port of 0x1234 travels as 0x3326.
    port ^= uint16_t(kSTUNMagicCookie >> 16);
    for (size_t i = 0; i < len; ++i) ip[i] ^= message[4 + i];
  }
  return AddrPort(Addr::FromBytes({ip, len}), port);
}

}  // namespace

base::Result<BindingRequest> NewBindingRequest() {
  BindingRequest req;
  if (auto r = base::RandomBytes(req.tx); !r) return base::Fail(r.error());
  PutHeader(req.bytes.data(), kBindingRequest, 0, req.tx);
  return req;
}

bool IsSTUN(std::span<const uint8_t> d) {
  // The size test comes first, as the other two read into the header.
  return d.size() >= kSTUNHeaderSize && (d[0] & 0xC0) == 0 && Get32(&d[4]) == kSTUNMagicCookie;
}

base::Result<BindingResponse> ParseBindingResponse(std::span<const uint8_t> d) {
  if (!IsSTUN(d) || Get16(&d[0]) != kBindingSuccess) {
    return base::Fail(base::Error(ErrNotBindingResponse));
  }
  BindingResponse resp;
  std::copy_n(d.begin() + 8, resp.tx.size(), resp.tx.begin());
  const size_t declared = Get16(&d[2]);
  // IsSTUN has ensured a full header, so the subtraction cannot wrap.
  if (declared > d.size() - kSTUNHeaderSize) return base::Fail(base::Error(ErrShortSTUNMessage));
  std::span<const uint8_t> attrs = d.subspan(kSTUNHeaderSize, declared);
  std::optional<AddrPort> mapped, xor_mapped;
  while (attrs.size() >= 4) {
    const uint16_t type = Get16(&attrs[0]);
    const size_t n = Get16(&attrs[2]);
    // A truncated attribute ends the walk, but an address found before it still counts.
    if (attrs.size() < n + 4) break;
    if ((type == kAttrMappedAddress || type == kAttrXorMappedAddress) && n >= 8) {
      const bool xored = type == kAttrXorMappedAddress;
      if (auto a = ReadAddressValue(attrs.subspan(4, n), xored, d)) (xored ? xor_mapped : mapped) = a;
    }
    // Values are padded to 4 bytes: n = 5 takes 8, which makes a step of 12.
    const size_t step = 4 + (n + 3) / 4 * 4;
    // The last attribute may lack its padding; its value has been read by now.
    if (step > attrs.size()) break;
    attrs = attrs.subspan(step);
  }
  // The XORed address wins whatever the order of the attributes.
  if (xor_mapped) {
    resp.mapped = *xor_mapped;
  } else if (mapped) {
    resp.mapped = *mapped;
  } else {
    return base::Fail(base::Error(ErrNoMappedAddress));
  }
  return resp;
}

// Checks the header and the declared length alone; attributes are not looked at.
std::optional<TxID> ReadBindingRequest(std::span<const uint8_t> d) {
  if (!IsSTUN(d) || Get16(&d[0]) != kBindingRequest) return std::nullopt;
  if (Get16(&d[2]) > d.size() - kSTUNHeaderSize) return std::nullopt;
  TxID tx;
  std::copy_n(d.begin() + 8, tx.size(), tx.begin());
  return tx;
}

std::vector<uint8_t> EncodeBindingSuccess(const TxID& tx, const AddrPort& mapped) {
  const Addr ip = mapped.Addr();
  const size_t ip_len = ip.Bytes().size();
  // For IPv4 the value is 8 bytes and the attribute 12, so the message comes to 32 with its
  // 20-byte header.
  const size_t value_len = 4 + ip_len;
  std::vector<uint8_t> out(kSTUNHeaderSize + 4 + value_len);
  PutHeader(out.data(), kBindingSuccess, uint16_t(4 + value_len), tx);
  uint8_t* attr = out.data() + kSTUNHeaderSize;
  Put16(attr, kAttrXorMappedAddress);
  Put16(attr + 2, uint16_t(value_len));
  attr[4] = 0;
  attr[5] = ip.Is4() ? kFamilyIPv4 : kFamilyIPv6;
  Put16(attr + 6, mapped.Port() ^ uint16_t(kSTUNMagicCookie >> 16));
  // The key is the cookie and transaction id in out itself, so PutHeader has to run first.
  for (size_t i = 0; i < ip_len; ++i) attr[8 + i] = ip.Bytes()[i] ^ out[4 + i];
  return out;
}

}  // namespace tarn::magic
