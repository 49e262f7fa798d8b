// Small text helpers of the antivirus package. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarn::antivirus {

// The text without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);
// ASCII lower case.
std::string ToLower(std::string_view text);
// A double-quoted text with quotes, backslashes and control characters escaped, so text from
// outside cannot break a message apart.
std::string Quote(std::string_view text);

}  // namespace tarn::antivirus
