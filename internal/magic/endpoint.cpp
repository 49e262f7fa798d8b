/*
 * Converts between a node id and its two outward forms, text and four bytes. Parsing trims first,
 * then checks the prefix, then the number, so each error names the first thing that failed.
 */
#include "internal/magic/endpoint.h"

#include <charconv>

namespace tarn::magic {
namespace {

constexpr std::string_view kPrefix = "node:";

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  // For "  node:42\t" begin is 2 and the last kept index 8, giving 7 characters.
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

std::string Endpoint::DstToString() const { return fmt::format("node:{}", node_id_); }

std::vector<uint8_t> Endpoint::DstToBytes() const {
  return {uint8_t(node_id_ >> 24), uint8_t(node_id_ >> 16), uint8_t(node_id_ >> 8),
          uint8_t(node_id_)};
}

base::Result<Endpoint> ParseEndpointString(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  if (!s.starts_with(kPrefix)) {
    return base::Fail(base::Errorf("magic: endpoint {:?} must look like node:<id>", s));
  }
  const std::string_view digits = s.substr(kPrefix.size());
  uint32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Overflow sets ec, while "1x" parses as 1 but stops early, which only the end check catches.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return base::Fail(base::Errorf("magic: bad node id in {:?}", s));
  }
  return Endpoint(id);
}

}  // namespace tarn::magic
