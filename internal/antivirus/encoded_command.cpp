/*
 * Converts a script between UTF-8 and the base64 text PowerShell takes. Encoding reads one code
 * point at a time and writes one or two UTF-16 units; decoding joins the units again and refuses
 * what it cannot pair.
 */
#include "internal/antivirus/encoded_command.h"

#include <cstdint>

#include "internal/base/encoding.h"
#include "internal/base/utf8.h"

namespace tarn::antivirus {
namespace {

// The code point starting at text[i], advancing i past it; an invalid byte reads as U+FFFD.
char32_t NextCodePoint(std::string_view text, size_t& i) {
  // Length 0 marks an invalid byte; stepping over it keeps the caller's loop moving.
  const base::Rune r = base::DecodeRune(text, i);
  if (r.length == 0) {
    ++i;
    return base::kReplacementChar;
  }
  i += r.length;
  return r.value;
}

void PutUnit(base::Bytes& out, char16_t unit) {
  out.push_back(static_cast<uint8_t>(unit & 0xFF));
  out.push_back(static_cast<uint8_t>(unit >> 8));
}

}  // namespace

std::string EncodeCommand(std::string_view script) {
  base::Bytes utf16;
  // An upper bound: one input byte yields at most two output bytes.
  utf16.reserve(script.size() * 2);
  for (size_t i = 0; i < script.size();) {
    const char32_t cp = NextCodePoint(script, i);
    if (cp < 0x10000) {
      PutUnit(utf16, static_cast<char16_t>(cp));
    } else {
      // U+1F600 leaves 0xF600: the top bits 0x3D give D83D, the low ten 0x200 give DE00.
      const char32_t v = cp - 0x10000;
      PutUnit(utf16, static_cast<char16_t>(0xD800 + (v >> 10)));
      PutUnit(utf16, static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return base::Base64Encode(utf16);
}

base::Result<std::string> DecodeCommand(std::string_view encoded) {
  auto bytes = base::Base64Decode(encoded);
  if (!bytes) return base::Fail(base::Errorf("encoded command: {}", bytes.error()));
  // An even count keeps unit from reading past the end.
  if (bytes->size() % 2 != 0) {
    return base::Fail(base::Error("encoded command: odd number of bytes for UTF-16"));
  }
  std::string out;
  out.reserve(bytes->size() / 2);
  const auto unit = [&](size_t k) -> char32_t {
    return static_cast<char32_t>((*bytes)[2 * k] | ((*bytes)[2 * k + 1] << 8));
  };
  const size_t units = bytes->size() / 2;
  for (size_t k = 0; k < units; ++k) {
    char32_t cp = unit(k);
    if (cp >= 0xD800 && cp <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 &&
        unit(k + 1) <= 0xDFFF) {
      // ++k also consumes the low surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(++k) - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      return base::Fail(base::Error("encoded command: unpaired UTF-16 surrogate"));
    }
    base::AppendRune(out, cp);
  }
  return out;
}

}  // namespace tarn::antivirus
