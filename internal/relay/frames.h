// The relay's datagrams on the mesh socket: a node registers with a hello (its id and relay
// token), the relay acknowledges with the address it saw, and data frames carry one WireGuard
// packet between two registered nodes. Both sides of the codec live here: the node's
// (EncodeHello, DecodeHelloAck, PutDataHeader, ReadDataHeader) and the relay's (DecodeHello,
// EncodeHelloAck). All integers are big-endian. Pure functions on caller-owned bytes: they
// allocate nothing and are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarn::relay {

// The node's relay credential, handed out by the control server as 32 hex digits.
using Token = std::array<uint8_t, 16>;

// Frame types: the first byte of every relay frame.
inline constexpr uint8_t kTypeHello = 0x01;
inline constexpr uint8_t kTypeHelloAck = 0x02;
inline constexpr uint8_t kTypeDataToRelay = 0x03;
inline constexpr uint8_t kTypeDataFromRelay = 0x04;

inline constexpr size_t kHelloSize = 21;
inline constexpr size_t kDataHeaderSize = 5;
// A node never builds a data frame longer than this.
inline constexpr size_t kMaxFrameSize = 65535;
inline constexpr size_t kMaxHelloAckSize = 19;

struct Hello {
  uint32_t node_id = 0;
  Token token{};
};

// The source address a relay saw a hello come from: 4 (IPv4) or 16 (IPv6) address bytes.
struct HelloAck {
  uint16_t port = 0;
  uint8_t ip_len = 0;
  std::array<uint8_t, 16> ip{};

  std::span<const uint8_t> AddressBytes() const { return {ip.data(), ip_len}; }
};

struct DataHeader {
  uint8_t type = 0;
  uint32_t node_id = 0;  // the destination towards the relay, the source from it
};

std::array<uint8_t, kHelloSize> EncodeHello(uint32_t node_id, const Token& token);
// The hello in a frame of exactly 21 bytes whose type is hello.
std::optional<Hello> DecodeHello(std::span<const uint8_t> frame);

// Writes the acknowledgement of a hello from ip (4 or 16 bytes) and port into out; returns
// its length (7 or 19), or 0 for an address of another length.
size_t EncodeHelloAck(std::span<const uint8_t> ip, uint16_t port,
                      std::span<uint8_t, kMaxHelloAckSize> out);
// The acknowledgement in a frame of exactly 7 or 19 bytes whose type is acknowledgement.
std::optional<HelloAck> DecodeHelloAck(std::span<const uint8_t> frame);

// Writes the 5-byte data header at the front of buf (at least 5 bytes long).
void PutDataHeader(std::span<uint8_t> buf, uint8_t type, uint32_t node_id);
// The header of a data frame: at least 5 bytes, type 0x03 or 0x04.
std::optional<DataHeader> ReadDataHeader(std::span<const uint8_t> frame);

}  // namespace tarn::relay
