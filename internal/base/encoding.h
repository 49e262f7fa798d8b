// Hex and standard base64 (with padding), the text forms of keys, tokens and digests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarn::base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Lower-case hexadecimal, high nibble first.
std::string HexEncode(ByteView data);
// Accepts upper and lower case; fails on odd length or a non-hex character.
Result<Bytes> HexDecode(std::string_view text);
// The value of one hex digit, upper or lower case; -1 for any other character.
int HexValue(char c);

// Standard alphabet with "=" padding.
std::string Base64Encode(ByteView data);
// Strict: the padding must be present and the unused bits zero.
Result<Bytes> Base64Decode(std::string_view text);

}  // namespace tarn::base
