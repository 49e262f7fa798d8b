// The STUN subset the mesh socket speaks: binding requests without attributes, and the mapped
// address (XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS) of a binding success response. The server
// side (reading a request, answering it) is here too, for our own STUN responder and tests.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/ip_addr.h"

namespace tarn::magic {

using TxID = std::array<uint8_t, 12>;

inline constexpr uint32_t kSTUNMagicCookie = 0x2112A442;
inline constexpr size_t kSTUNHeaderSize = 20;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;

inline constexpr base::ErrorKind ErrNotBindingResponse{"not a binding response"};
inline constexpr base::ErrorKind ErrShortSTUNMessage{"short stun message"};
inline constexpr base::ErrorKind ErrNoMappedAddress{"no mapped address"};

struct BindingRequest {
  std::array<uint8_t, kSTUNHeaderSize> bytes{};
  TxID tx{};
};

struct BindingResponse {
  net::AddrPort mapped;  // as the server wrote it (an IPv4-mapped form stays IPv6)
  TxID tx{};
};

// A fresh request with 12 bytes from the cryptographic random source as its transaction id.
base::Result<BindingRequest> NewBindingRequest();
// At least 20 bytes, the magic cookie at bytes 4-7 and the two top bits of byte 0 clear.
bool IsSTUN(std::span<const uint8_t> datagram);
// The mapped address of a binding success response, or one of the three errors above.
base::Result<BindingResponse> ParseBindingResponse(std::span<const uint8_t> datagram);

// The transaction id of a binding request whose attributes fit in the datagram.
std::optional<TxID> ReadBindingRequest(std::span<const uint8_t> datagram);
// A binding success response that carries `mapped` as XOR-MAPPED-ADDRESS.
std::vector<uint8_t> EncodeBindingSuccess(const TxID& tx, const net::AddrPort& mapped);

}  // namespace tarn::magic
