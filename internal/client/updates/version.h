// Comparing program versions such as "1.2.10", "v1.3" or "1.2.3-beta": up to three numbers
// separated by dots, each read leniently. A pure function; safe from any thread.
#pragma once

#include <string_view>

namespace tarn::client {

// Whether `candidate` is a newer version than `current`. Surrounding white space and one
// leading "v" are ignored; the text is cut at its first two dots into three parts (the third
// keeps any further dots); each part loses the non-digits at both its ends and counts as its
// decimal number, or 0 when what is left is no number or the part is missing. The three
// numbers compare in order; equal versions are not newer.
bool NewerVersion(std::string_view candidate, std::string_view current);

}  // namespace tarn::client
