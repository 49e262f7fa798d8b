#include "internal/antivirus/encoded_command.h"

#include <cstdint>

#include "internal/base/encoding.h"

namespace tarn::antivirus {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point starting at text[i], advancing i past it.
char32_t NextCodePoint(std::string_view text, size_t& i) {
  const auto lead = static_cast<uint8_t>(text[i++]);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size() || (static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (static_cast<uint8_t>(text[i++]) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

void PutUnit(base::Bytes& out, char16_t unit) {
  out.push_back(static_cast<uint8_t>(unit & 0xFF));
  out.push_back(static_cast<uint8_t>(unit >> 8));
}

void PutUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string EncodeCommand(std::string_view script) {
  base::Bytes utf16;
  utf16.reserve(script.size() * 2);
  for (size_t i = 0; i < script.size();) {
    const char32_t cp = NextCodePoint(script, i);
    if (cp < 0x10000) {
      PutUnit(utf16, static_cast<char16_t>(cp));
    } else {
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
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(++k) - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      return base::Fail(base::Error("encoded command: unpaired UTF-16 surrogate"));
    }
    PutUtf8(out, cp);
  }
  return out;
}

}  // namespace tarn::antivirus
