#include "internal/control/tarn_id.h"

namespace tarn::control {

std::pair<std::string, bool> NormalizeTarnID(std::string_view text) {
  std::string digits;
  // A byte of 0x80 or more starts a character outside ASCII, which is never allowed, so the
  // walk need not decode UTF-8 further.
  for (const char c : text) {
    if (c == ' ' || c == '-' || c == '.') continue;
    if (c < '0' || c > '9') return {"", false};
    digits += c;
  }
  const bool valid = digits.size() == kTarnIDLength;
  return {std::move(digits), valid};
}

std::string FormatTarnID(std::string_view text) {
  if (text.size() != kTarnIDLength) return std::string(text);
  std::string out;
  out.reserve(kTarnIDLength + 2);
  out.append(text.substr(0, 3)).append(" ").append(text.substr(3, 3)).append(" ");
  out.append(text.substr(6, 3));
  return out;
}

}  // namespace tarn::control
