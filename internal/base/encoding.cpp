/*
 * Converts bytes to hex and base64 text and back. Encoders cannot fail and size their output
 * beforehand; decoders check the length first, then each character, and return an error without
 * partial output. Base64 works on groups of three bytes packed into the low 24 bits of an integer,
 * read as four 6-bit values.
 */
#include "internal/base/encoding.h"

#include <array>

namespace tarn::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> Base64Table() {
  std::array<int8_t, 256> t{};
  // Marks characters outside the alphabet; 0 would not do, as it is the value of 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kBase64Values = Base64Table();

}  // namespace

std::string HexEncode(ByteView data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 15];
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(Error("encoding: odd length hex text"));
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error("encoding: invalid hex character"));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(ByteView data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give 2 groups, so 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. "f" is 0x66, so v is 0x660000, whose top 6-bit values
    // 25 and 32 give "Zg", followed by "==".
    uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  const Error bad("encoding: invalid base64 text");
  if (text.size() % 4 != 0) return Fail(bad);
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding may fill only the last two places of the final group. Elsewhere '=' falls through
      // to the table, where it has no value and is refused.
      if (c == '=' && last && j >= 2) {
        ++pad;
        // Shifting in zeros keeps the earlier characters in their places, so the checks and byte
        // extraction below work alike for each padding length.
        v <<= 6;
        continue;
      }
      const int8_t x = kBase64Values[static_cast<uint8_t>(c)];
      if (x < 0 || pad > 0) return Fail(bad);
      v = v << 6 | static_cast<uint32_t>(x);
    }
    // Unused bits under the padding must be zero, so each text has one decoding.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return Fail(bad);
    // "Zm8=" gives v = 0x666f00 with one pad, so 0x66 and 0x6f are stored and the empty low byte
    // is left out.
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace tarn::base
