// UTF-8 decoding and encoding, one code point at a time. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded code point and the bytes it took; length 0 when the bytes at the position are
// not a valid sequence (overlong forms, surrogates and values past U+10FFFF are not valid).
struct Rune {
  char32_t value = 0;
  size_t length = 0;
};

// The code point that starts at s[i] (i < s.size()).
Rune DecodeRune(std::string_view s, size_t i);

// Appends the UTF-8 form of a valid code point.
void AppendRune(std::string& out, char32_t r);

}  // namespace tarn::base
