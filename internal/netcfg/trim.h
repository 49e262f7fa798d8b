// Text with the white space at both ends removed, as netsh's output is reported.
#pragma once

#include <string_view>

namespace tarn::netcfg {

inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace tarn::netcfg
