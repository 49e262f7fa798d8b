/*
 * Turns each version text into three numbers and compares the arrays element by element, so 1.2.10
 * beats 1.2.9.
 */
#include "internal/client/updates/version.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "internal/base/strings.h"

namespace tarn::client {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int64_t PartNumber(std::string_view part) {
  while (!part.empty() && !IsDigit(part.front())) part.remove_prefix(1);
  while (!part.empty() && !IsDigit(part.back())) part.remove_suffix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  // A non-digit inside the part stops from_chars early and a number beyond int64_t sets ec, so
  // "3-rc1" and twenty nines both count as 0.
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return n;
}

std::array<int64_t, 3> VersionParts(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<int64_t, 3> out{};
  for (size_t i = 0; i < out.size() && !v.empty(); ++i) {
    const size_t dot = i + 1 < out.size() ? v.find('.') : std::string_view::npos;
    out[i] = PartNumber(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

bool NewerVersion(std::string_view candidate, std::string_view current) {
  return VersionParts(candidate) > VersionParts(current);
}

}  // namespace tarn::client
