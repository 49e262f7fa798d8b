// Tarn IDs: the nine decimal digits that the control server gives a registered PC, stored
// without separators and shown in three groups of three. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tarn::control {

inline constexpr size_t kTarnIDLength = 9;

// The digits of a typed Tarn ID, ignoring blanks, hyphens and full stops, and whether they
// make a valid Tarn ID. Any other character gives no digits and false.
std::pair<std::string, bool> NormalizeTarnID(std::string_view text);

// "123456789" as "123 456 789"; any text that is not nine bytes long unchanged.
std::string FormatTarnID(std::string_view text);

}  // namespace tarn::control
