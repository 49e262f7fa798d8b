// The IPv4 prefix from which the server hands out mesh addresses; it must lie inside
// 100.64.0.0/10. A plain value; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarn::controlserver {

struct MeshPrefix {
  uint32_t base = 0;  // the network address, host order
  int bits = 0;

  // "100.64.0.0/10" and any prefix inside it.
  static base::Result<MeshPrefix> Parse(std::string_view text);
  std::string String() const;
  // The first and last addresses that may be given to nodes.
  uint32_t First() const;
  uint32_t Last() const;
};

std::string FormatIPv4(uint32_t addr);
// A dotted-quad address in host order, or none.
std::optional<uint32_t> ParseIPv4(std::string_view text);

}  // namespace tarn::controlserver
