#include "internal/backup/unicode.h"

#include <cstdint>

namespace tarn::backup {
namespace {

// Decodes the rune at s[i]: its value and byte length, or length 0 when s[i] does not start
// a valid UTF-8 sequence.
struct Rune {
  char32_t value = 0;
  size_t length = 0;
};

Rune decodeRune(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = byte(i);
  if (c < 0x80) return {c, 1};
  size_t n = 0;
  char32_t v = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return {};
  }
  if (i + n > s.size()) return {};
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {};
    v = v << 6 | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return {};
  return {v, n};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

char32_t asciiLower(char32_t r) { return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r; }

}  // namespace

std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Rune r = decodeRune(text, i);
    if (r.length == 0) {
      out += text[i++];
      continue;
    }
    appendRune(out, r.value < 0x80 ? asciiLower(r.value) : lowerRune(r.value));
    i += r.length;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const Rune x = decodeRune(a, i);
    const Rune y = decodeRune(b, j);
    if (x.length == 0 || y.length == 0) {
      // Invalid bytes match only themselves.
      if (x.length != y.length || a[i] != b[j]) return false;
      ++i;
      ++j;
      continue;
    }
    if (x.value != y.value && lowerRune(x.value) != lowerRune(y.value) &&
        upperRune(x.value) != upperRune(y.value)) {
      return false;
    }
    i += x.length;
    j += y.length;
  }
  return i == a.size() && j == b.size();
}

}  // namespace tarn::backup
