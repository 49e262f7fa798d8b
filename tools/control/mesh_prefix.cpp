/*
 * Turns prefix text into a network number and a length, and derives the range of node addresses
 * from those two by bit arithmetic. Addresses are host-order integers throughout, so masking and
 * adding one work directly on them. A failed parse of any kind gives the same error, which quotes
 * the text.
 */
#include "tools/control/mesh_prefix.h"

#include <fmt/format.h>

#include <boost/asio/ip/address_v4.hpp>
#include <charconv>

namespace tarn::controlserver {
namespace {

constexpr uint32_t kMeshBase = 0x64400000;  // 100.64.0.0/10
constexpr int kMeshBits = 10;

// A 32-bit value may not be shifted by 32, so zero bits is a case of its own; Mask(10) is
// 0xFFC00000.
uint32_t Mask(int bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }

}  // namespace

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return a.to_uint();
}

std::string FormatIPv4(uint32_t addr) { return boost::asio::ip::address_v4(addr).to_string(); }

base::Result<MeshPrefix> MeshPrefix::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  const auto bad = [&] {
    return base::Fail(
        base::Errorf("mesh prefix {:?}: want an IPv4 prefix inside 100.64.0.0/10, "
                     "such as 100.64.0.0/16",
                     text));
  };
  if (slash == std::string_view::npos) return bad();
  const auto addr = ParseIPv4(text.substr(0, slash));
  int bits = -1;
  const std::string_view b = text.substr(slash + 1);
  const auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
  if (!addr || ec != std::errc() || end != b.data() + b.size()) return bad();
  // At most /30 leaves room for two nodes besides the network and broadcast addresses.
  if (bits < kMeshBits || bits > 30 || (*addr & Mask(kMeshBits)) != kMeshBase) return bad();
  return MeshPrefix{*addr & Mask(bits), bits};
}

std::string MeshPrefix::String() const { return fmt::format("{}/{}", FormatIPv4(base), bits); }

uint32_t MeshPrefix::First() const { return base + 1; }

uint32_t MeshPrefix::Last() const { return (base | ~Mask(bits)) - 1; }

}  // namespace tarn::controlserver
