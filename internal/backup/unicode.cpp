/*
 * Lowers UTF-8 text and compares it regardless of case, rune by rune. Both loops take a decoded
 * length of 0 as an invalid byte and move one byte on, so they cannot stall.
 */
#include "internal/backup/unicode.h"

#include <cstdint>

#include "internal/base/utf8.h"

namespace tarn::backup {
namespace {

char32_t AsciiLower(char32_t r) { return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r; }

}  // namespace

std::string LowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::DecodeRune(text, i);
    if (r.length == 0) {
      out += text[i++];
      continue;
    }
    base::AppendRune(out, r.value < 0x80 ? AsciiLower(r.value) : LowerRune(r.value));
    i += r.length;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const base::Rune x = base::DecodeRune(a, i);
    const base::Rune y = base::DecodeRune(b, j);
    if (x.length == 0 || y.length == 0) {
      // Invalid bytes match only themselves.
      if (x.length != y.length || a[i] != b[j]) return false;
      ++i;
      ++j;
      continue;
    }
    // One agreeing mapping is enough: the two small Greek sigmas differ in lower case but share a
    // capital.
    if (x.value != y.value && LowerRune(x.value) != LowerRune(y.value) &&
        UpperRune(x.value) != UpperRune(y.value)) {
      return false;
    }
    // Each side moves by its own length, since case pairs can differ in bytes: the Kelvin sign
    // takes three, "k" one.
    i += x.length;
    j += y.length;
  }
  return i == a.size() && j == b.size();
}

}  // namespace tarn::backup
