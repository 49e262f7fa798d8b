// Small text helpers of the antivirus package. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/strings.h"

namespace tarn::antivirus {

using base::TrimSpace;

// ASCII lower case.
std::string ToLower(std::string_view text);
// A double-quoted text with quotes, backslashes and control characters escaped, so text from
// outside cannot break a message apart.
std::string Quote(std::string_view text);

}  // namespace tarn::antivirus
