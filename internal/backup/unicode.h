// Unicode letter case for path keys and name comparisons: lower case of UTF-8 text and
// case-insensitive equality by simple case folding. Bytes that are not valid UTF-8 are kept
// as they are (a file name may hold any bytes). Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarn::backup {

std::string LowerText(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);

// The single-rune mappings of the platform's Unicode tables.
char32_t LowerRune(char32_t r);
char32_t UpperRune(char32_t r);

}  // namespace tarn::backup
