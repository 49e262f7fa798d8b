// Small text helpers shared by every package. Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace tarn::base {

// The text without the ASCII white space (blank, tab, line breaks, vertical tab, form feed)
// at either end.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace tarn::base
